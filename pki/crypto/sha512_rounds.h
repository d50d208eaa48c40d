#pragma once

// The SHA-512 rounds shared by every SHA-512 block function; only where the
// message schedule comes from differs between them.

#include <cstdint>
#include <utility>

namespace icrypto::detail {

// The SHA-512 round constants (FIPS 180-4, 4.2.3).
inline constexpr uint64_t kSha512K[80] = {
    0x428A2F98D728AE22ull, 0x7137449123EF65CDull, 0xB5C0FBCFEC4D3B2Full, 0xE9B5DBA58189DBBCull,
    0x3956C25BF348B538ull, 0x59F111F1B605D019ull, 0x923F82A4AF194F9Bull, 0xAB1C5ED5DA6D8118ull,
    0xD807AA98A3030242ull, 0x12835B0145706FBEull, 0x243185BE4EE4B28Cull, 0x550C7DC3D5FFB4E2ull,
    0x72BE5D74F27B896Full, 0x80DEB1FE3B1696B1ull, 0x9BDC06A725C71235ull, 0xC19BF174CF692694ull,
    0xE49B69C19EF14AD2ull, 0xEFBE4786384F25E3ull, 0x0FC19DC68B8CD5B5ull, 0x240CA1CC77AC9C65ull,
    0x2DE92C6F592B0275ull, 0x4A7484AA6EA6E483ull, 0x5CB0A9DCBD41FBD4ull, 0x76F988DA831153B5ull,
    0x983E5152EE66DFABull, 0xA831C66D2DB43210ull, 0xB00327C898FB213Full, 0xBF597FC7BEEF0EE4ull,
    0xC6E00BF33DA88FC2ull, 0xD5A79147930AA725ull, 0x06CA6351E003826Full, 0x142929670A0E6E70ull,
    0x27B70A8546D22FFCull, 0x2E1B21385C26C926ull, 0x4D2C6DFC5AC42AEDull, 0x53380D139D95B3DFull,
    0x650A73548BAF63DEull, 0x766A0ABB3C77B2A8ull, 0x81C2C92E47EDAEE6ull, 0x92722C851482353Bull,
    0xA2BFE8A14CF10364ull, 0xA81A664BBC423001ull, 0xC24B8B70D0F89791ull, 0xC76C51A30654BE30ull,
    0xD192E819D6EF5218ull, 0xD69906245565A910ull, 0xF40E35855771202Aull, 0x106AA07032BBD1B8ull,
    0x19A4C116B8D2D0C8ull, 0x1E376C085141AB53ull, 0x2748774CDF8EEB99ull, 0x34B0BCB5E19B48A8ull,
    0x391C0CB3C5C95A63ull, 0x4ED8AA4AE3418ACBull, 0x5B9CCA4F7763E373ull, 0x682E6FF3D6B2B8A3ull,
    0x748F82EE5DEFB2FCull, 0x78A5636F43172F60ull, 0x84C87814A1F0AB72ull, 0x8CC702081A6439ECull,
    0x90BEFFFA23631E28ull, 0xA4506CEBDE82BDE9ull, 0xBEF9A3F7B2C67915ull, 0xC67178F2E372532Bull,
    0xCA273ECEEA26619Cull, 0xD186B8C721C0C207ull, 0xEADA7DD6CDE0EB1Eull, 0xF57D4F7FEE6ED178ull,
    0x06F067AA72176FBAull, 0x0A637DC5A2C898A6ull, 0x113F9804BEF90DAEull, 0x1B710B35131C471Bull,
    0x28DB77F523047D84ull, 0x32CAAB7B40C72493ull, 0x3C9EBE0A15C9BEBCull, 0x431D67C49C100D4Cull,
    0x4CC5D4BECB3E42B6ull, 0x597F299CFC657E2Aull, 0x5FCB6FAB3AD6FAECull, 0x6C44198C4A475817ull};

// Each file that includes this is compiled for its own instruction set: the
// functions below have internal linkage, so the linker never swaps one
// file's copy for another's built with instructions this processor lacks.
namespace {

constexpr uint64_t rotr64(uint64_t x, int n) {
    return (x >> n) | (x << (64 - n));
}

// What the majority of round R needs from the round before: b ^ c and
// b & c, that is the previous round's a ^ b and a & b.
struct Sha512MajorityCarry {
    uint64_t bXorC[2];
    uint64_t bAndC[2];
};

// Round R (mod 8) with the eight working variables in place and their roles
// rotated, so that an unrolled run of rounds moves no values.
//
// Arranged for the latency of the two chains rather than for the fewest
// operations: on processors with six integer units the rounds wait on the
// chains, not on the units. The new e is (d + h + kw + choose) + sum1, four
// steps after e; the new a is sum0 + ((a & (b ^ c)) + (b & c) + T1), with
// T1 taken as the new e minus d, four steps after a. The majority is
// (a & (b ^ c)) + (b & c): the two terms share no set bit.
template <int R>
__attribute__((always_inline)) inline void sha512Round(uint64_t v[8], Sha512MajorityCarry& carry,
                                                       uint64_t kw) {
    const uint64_t a = v[(8 - R) & 7];
    const uint64_t b = v[(9 - R) & 7];
    uint64_t& d = v[(11 - R) & 7];
    const uint64_t e = v[(12 - R) & 7];
    const uint64_t f = v[(13 - R) & 7];
    const uint64_t g = v[(14 - R) & 7];
    uint64_t& h = v[(15 - R) & 7];
    const uint64_t sum1 = rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41);
    const uint64_t choose = g ^ (e & (f ^ g));
    uint64_t early = h + kw + d;
    early += choose;
    // The empty statements fix the order of the additions, which the
    // compiler would otherwise regroup into a longer chain.
    asm("" : "+r"(early));
    const uint64_t newE = early + sum1;
    uint64_t rest = carry.bAndC[R & 1] - d;
    rest += newE;
    asm("" : "+r"(rest));
    const uint64_t sum0 = rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39);
    uint64_t majorityAndT1 = (a & carry.bXorC[R & 1]) + rest;
    asm("" : "+r"(majorityAndT1));
    carry.bXorC[(R + 1) & 1] = a ^ b;
    carry.bAndC[(R + 1) & 1] = a & b;
    d = newE;
    h = sum0 + majorityAndT1;
}

// The carry the first round of a block expects.
inline void sha512StartMajority(const uint64_t v[8], Sha512MajorityCarry& carry) {
    carry.bXorC[0] = v[1] ^ v[2];
    carry.bAndC[0] = v[1] & v[2];
}

// Sixteen rounds; kw(I) gives round I's word plus constant, after(I) runs
// between the rounds (the vector schedule interleaves its work there).
template <typename WordPlusConstant, typename Between>
__attribute__((always_inline)) inline void sha512SixteenRounds(uint64_t v[8],
                                                               Sha512MajorityCarry& majorityCarry,
                                                               WordPlusConstant kw, Between after) {
    [&]<int... I>(std::integer_sequence<int, I...>) __attribute__((always_inline)) {
        ((sha512Round<I & 7>(v, majorityCarry, kw(std::integral_constant<int, I>{})),
          after(std::integral_constant<int, I>{})),
         ...);
    }
    (std::make_integer_sequence<int, 16>{});
}

}  // namespace

}  // namespace icrypto::detail
