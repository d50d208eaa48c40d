#include "pki/crypto/streebog.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "pki/crypto/gost_pi.h"
#include "pki/crypto/secure_wipe.h"

namespace icrypto {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the 64-bit words are loaded straight from little-endian bytes");

// The matrix of the linear transformation l: row i is what the bit 2^(63-i)
// of a 64-bit word contributes.
constexpr uint64_t kA[64] = {
    0x8E20FAA72BA0B470, 0x47107DDD9B505A38, 0xAD08B0E0C3282D1C, 0xD8045870EF14980E,
    0x6C022C38F90A4C07, 0x3601161CF205268D, 0x1B8E0B0E798C13C8, 0x83478B07B2468764,
    0xA011D380818E8F40, 0x5086E740CE47C920, 0x2843FD2067ADEA10, 0x14AFF010BDD87508,
    0x0AD97808D06CB404, 0x05E23C0468365A02, 0x8C711E02341B2D01, 0x46B60F011A83988E,
    0x90DAB52A387AE76F, 0x486DD4151C3DFDB9, 0x24B86A840E90F0D2, 0x125C354207487869,
    0x092E94218D243CBA, 0x8A174A9EC8121E5D, 0x4585254F64090FA0, 0xACCC9CA9328A8950,
    0x9D4DF05D5F661451, 0xC0A878A0A1330AA6, 0x60543C50DE970553, 0x302A1E286FC58CA7,
    0x18150F14B9EC46DD, 0x0C84890AD27623E0, 0x0642CA05693B9F70, 0x0321658CBA93C138,
    0x86275DF09CE8AAA8, 0x439DA0784E745554, 0xAFC0503C273AA42A, 0xD960281E9D1D5215,
    0xE230140FC0802984, 0x71180A8960409A42, 0xB60C05CA30204D21, 0x5B068C651810A89E,
    0x456C34887A3805B9, 0xAC361A443D1C8CD2, 0x561B0D22900E4669, 0x2B838811480723BA,
    0x9BCF4486248D9F5D, 0xC3E9224312C8C1A0, 0xEFFA11AF0964EE50, 0xF97D86D98A327728,
    0xE4FA2054A80B329C, 0x727D102A548B194E, 0x39B008152ACB8227, 0x9258048415EB419D,
    0x492C024284FBAEC0, 0xAA16012142F35760, 0x550B8E9E21F7A530, 0xA48B474F9EF5DC18,
    0x70A6A56E2440598E, 0x3853DC371220A247, 0x1CA76E95091051AD, 0x0EDD37C48A08A6D8,
    0x07E095624504536C, 0x8D70C431AC02A736, 0xC83862965601DD1B, 0x641C314B2B8EE083,
};

// The twelve round constants, each least significant word first.
constexpr uint64_t kC[12][8] = {
    {0xdd806559f2a64507, 0x05767436cc744d23, 0xa2422a08a460d315, 0x4b7ce09192676901,
     0x714eb88d7585c4fc, 0x2f6a76432e45d016, 0xebcb2f81c0657c1f, 0xb1085bda1ecadae9},
    {0xe679047021b19bb7, 0x55dda21bd7cbcd56, 0x5cb561c2db0aa7ca, 0x9ab5176b12d69958,
     0x61d55e0f16b50131, 0xf3feea720a232b98, 0x4fe39d460f70b5d7, 0x6fa3b58aa99d2f1a},
    {0x991e96f50aba0ab2, 0xc2b6f443867adb31, 0xc1c93a376062db09, 0xd3e20fe490359eb1,
     0xf2ea7514b1297b7b, 0x06f15e5f529c1f8b, 0x0a39fc286a3d8435, 0xf574dcac2bce2fc7},
    {0x220cbebc84e3d12e, 0x3453eaa193e837f1, 0xd8b71333935203be, 0xa9d72c82ed03d675,
     0x9d721cad685e353f, 0x488e857e335c3c7d, 0xf948e1a05d71e4dd, 0xef1fdfb3e81566d2},
    {0x601758fd7c6cfe57, 0x7a56a27ea9ea63f5, 0xdfff00b723271a16, 0xbfcd1747253af5a3,
     0x359e35d7800fffbd, 0x7f151c1f1686104a, 0x9a3f410c6ca92363, 0x4bea6bacad474799},
    {0xfa68407a46647d6e, 0xbf71c57236904f35, 0x0af21f66c2bec6b6, 0xcffaa6b71c9ab7b4,
     0x187f9ab49af08ec6, 0x2d66c4f95142a46c, 0x6fa4c33b7a3039c0, 0xae4faeae1d3ad3d9},
    {0x8886564d3a14d493, 0x3517454ca23c4af3, 0x06476983284a0504, 0x0992abc52d822c37,
     0xd3473e33197a93c9, 0x399ec6c7e6bf87c9, 0x51ac86febf240954, 0xf4c70e16eeaac5ec},
    {0xa47f0dd4bf02e71e, 0x36acc2355951a8d9, 0x69d18d2bd1a5c42f, 0xf4892bcb929b0690,
     0x89b4443b4ddbc49a, 0x4eb7f8719c36de1e, 0x03e7aa020c6e4141, 0x9b1f5b424d93c9a7},
    {0x7261445183235adb, 0x0e38dc92cb1f2a60, 0x7b2b8a9aa6079c54, 0x800a440bdbb2ceb1,
     0x3cd955b7e00d0984, 0x3a7d3a1b25894224, 0x944c9ad8ec165fde, 0x378f5a541631229b},
    {0x74b4c7fb98459ced, 0x3698fad1153bb6c3, 0x7a1e6c303b7652f4, 0x9fe76702af69334b,
     0x1fffe18a1b336103, 0x8941e71cff8a78db, 0x382ae548b2e4f3f3, 0xabbedea680056f52},
    {0x6bcaa4cd81f32d1b, 0xdea2594ac06fd85d, 0xefbacd1d7d476e98, 0x8a1d71efea48b9ca,
     0x2001802114846679, 0xd8fa6bbbebab0761, 0x3002c6cd635afe94, 0x7bcd9ed0efc889fb},
    {0x48bc924af11bd720, 0xfaf417d5d9b21b99, 0xe71da4aa88e12852, 0x5d80ef9d1891cc86,
     0xf82012d430219f9b, 0xcda43c32bcdf1d77, 0xd21380b00449b17a, 0x378ee767f11631ba},
};

// S, P and L merged: word i of LPS(x) is the XOR over j of
// kLps[j][byte i of word j].
using LpsTables = std::array<std::array<uint64_t, 256>, 8>;

constexpr LpsTables makeLpsTables() {
    LpsTables tables{};
    for (int j = 0; j < 8; ++j) {
        for (int b = 0; b < 256; ++b) {
            const uint8_t s = kGostPi[b];
            uint64_t value = 0;
            for (int bit = 0; bit < 8; ++bit) {
                if ((s >> bit) & 1) {
                    value ^= kA[63 - (8 * j + bit)];
                }
            }
            tables[j][b] = value;
        }
    }
    return tables;
}

constexpr LpsTables kLps = makeLpsTables();

// Word i of LPS(x); the bytes are read from memory, which costs less than
// shifting them out of the words.
inline uint64_t lpsWord(const uint8_t* x, int i) {
    return kLps[0][x[i]] ^ kLps[1][x[8 + i]] ^ kLps[2][x[16 + i]] ^ kLps[3][x[24 + i]] ^
           kLps[4][x[32 + i]] ^ kLps[5][x[40 + i]] ^ kLps[6][x[48 + i]] ^ kLps[7][x[56 + i]];
}

// The same with the bytes shifted out of the words, which leaves the load
// ports to the table lookups.
inline uint64_t lpsWordShifted(const uint64_t x[8], int i) {
    const int shift = 8 * i;
    return kLps[0][(x[0] >> shift) & 0xFF] ^ kLps[1][(x[1] >> shift) & 0xFF] ^
           kLps[2][(x[2] >> shift) & 0xFF] ^ kLps[3][(x[3] >> shift) & 0xFF] ^
           kLps[4][(x[4] >> shift) & 0xFF] ^ kLps[5][(x[5] >> shift) & 0xFF] ^
           kLps[6][(x[6] >> shift) & 0xFF] ^ kLps[7][(x[7] >> shift) & 0xFF];
}

inline const uint8_t* bytesOf(const uint64_t* words) {
    return reinterpret_cast<const uint8_t*>(words);
}

// Two independent LPS transforms, out1 = LPS(a ^ b1) and out2 = LPS(a ^ b2),
// interleaved so that the lookups of one overlap those of the other.
inline void lpsXor2(const uint64_t a[8], const uint64_t b1[8], const uint64_t b2[8],
                    uint64_t out1[8], uint64_t out2[8]) {
    uint64_t x1[8];
    uint64_t x2[8];
    for (int i = 0; i < 8; ++i) {
        x1[i] = a[i] ^ b1[i];
        x2[i] = a[i] ^ b2[i];
    }
    for (int i = 0; i < 8; ++i) {
        out1[i] = lpsWord(bytesOf(x1), i);
        out2[i] = lpsWordShifted(x2, i);
    }
}

// h := g_N(h, m): E(K, m) with K1 = LPS(h ^ N) runs twelve rounds
// t = LPS(Ki ^ t) beside the key step K(i+1) = LPS(Ki ^ Ci), both from Ki.
void compress(uint64_t h[8], const uint64_t n[8], const uint64_t m[8]) {
    uint64_t k[8];
    uint64_t t[8];
    uint64_t nextT[8];
    uint64_t nextK[8];
    {
        uint64_t x[8];
        for (int i = 0; i < 8; ++i) {
            x[i] = h[i] ^ n[i];
        }
        for (int i = 0; i < 8; ++i) {
            k[i] = lpsWord(bytesOf(x), i);
        }
    }
    // Two rounds per pass, the buffers trading places instead of copying.
    lpsXor2(k, m, kC[0], t, nextK);
    lpsXor2(nextK, t, kC[1], nextT, k);
    for (int round = 2; round < 12; round += 2) {
        lpsXor2(k, nextT, kC[round], t, nextK);
        lpsXor2(nextK, t, kC[round + 1], nextT, k);
    }
    for (int i = 0; i < 8; ++i) {
        h[i] ^= k[i] ^ nextT[i] ^ m[i];
    }
}

// a := a + b mod 2^512.
void add512(uint64_t a[8], const uint64_t b[8]) {
    uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        const uint64_t sum = a[i] + b[i];
        const uint64_t carryOut = sum < a[i] ? 1 : 0;
        a[i] = sum + carry;
        carry = carryOut | (a[i] < sum ? 1 : 0);
    }
}

void addBits(uint64_t n[8], uint64_t bits) {
    n[0] += bits;
    if (n[0] >= bits) {
        return;
    }
    for (int i = 1; i < 8; ++i) {
        if (++n[i] != 0) {
            return;
        }
    }
}

void processBlock(StreebogState& state, const uint8_t* block) {
    uint64_t m[8];
    std::memcpy(m, block, sizeof m);
    compress(state.h, state.n, m);
    addBits(state.n, 512);
    add512(state.sigma, m);
}

}  // namespace

void streebogInit(StreebogState& state, size_t digestSize) {
    state.digestSize = digestSize == kStreebog256Size ? kStreebog256Size : kStreebog512Size;
    std::memset(state.h, state.digestSize == kStreebog256Size ? 0x01 : 0x00, sizeof state.h);
    std::memset(state.n, 0, sizeof state.n);
    std::memset(state.sigma, 0, sizeof state.sigma);
    wipeMemory(state.buffer, sizeof state.buffer);
    state.buffered = 0;
}

void streebogUpdate(StreebogState& state, const uint8_t* data, size_t length) {
    // An empty piece may come as a null pointer, which memcpy must not get.
    if (length == 0) {
        return;
    }
    if (state.buffered > 0) {
        const size_t take = std::min<size_t>(length, kStreebogBlockSize - state.buffered);
        std::memcpy(state.buffer + state.buffered, data, take);
        state.buffered += static_cast<uint32_t>(take);
        data += take;
        length -= take;
        if (state.buffered < kStreebogBlockSize) {
            return;
        }
        processBlock(state, state.buffer);
        state.buffered = 0;
    }
    for (; length >= kStreebogBlockSize; length -= kStreebogBlockSize) {
        processBlock(state, data);
        data += kStreebogBlockSize;
    }
    std::memcpy(state.buffer, data, length);
    state.buffered = static_cast<uint32_t>(length);
}

void streebogFinal(StreebogState& state, uint8_t* digest) {
    static constexpr uint64_t kZero[8] = {};
    std::memset(state.buffer + state.buffered, 0, kStreebogBlockSize - state.buffered);
    state.buffer[state.buffered] = 0x01;
    uint64_t m[8];
    std::memcpy(m, state.buffer, sizeof m);
    compress(state.h, state.n, m);
    addBits(state.n, 8 * static_cast<uint64_t>(state.buffered));
    add512(state.sigma, m);
    compress(state.h, kZero, state.n);
    compress(state.h, kZero, state.sigma);
    // The 256-bit hash is the most significant half of h.
    const auto* h = reinterpret_cast<const uint8_t*>(state.h);
    std::memcpy(digest, h + (kStreebog512Size - state.digestSize), state.digestSize);
    wipeMemory(m, sizeof m);
    streebogInit(state, state.digestSize);
}

Bytes streebogDigest(size_t digestSize, const Bytes& data) {
    StreebogState state;
    streebogInit(state, digestSize);
    streebogUpdate(state, data.data(), data.size());
    Bytes digest(state.digestSize);
    streebogFinal(state, digest.data());
    wipeMemory(&state, sizeof state);
    return digest;
}

}  // namespace icrypto
