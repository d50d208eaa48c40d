// Portable SHA block functions and the choice of the fastest one.

#include <cpuid.h>

#include <atomic>
#include <cstring>

#include "pki/crypto/sha512_rounds.h"
#include "pki/crypto/sha_compress.h"

namespace icrypto::detail {

// Asked through cpuid rather than the compiler's builtins, which differ
// between compilers: SSE4.1 is leaf 1 ECX bit 19, SHA leaf 7 EBX bit 29.
bool cpuHasShaExtensions() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & (1u << 19)) == 0) {
        return false;
    }
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    return (ebx & (1u << 29)) != 0;
}

namespace {

uint32_t loadBe32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

uint64_t loadBe64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

constexpr uint32_t rotl32(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

constexpr uint32_t rotr32(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

}  // namespace

void sha1CompressPortable(uint32_t state[5], const uint8_t* blocks, size_t count) {
    for (; count > 0; --count, blocks += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            w[i] = loadBe32(blocks + 4 * i);
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        for (int t = 0; t < 80; ++t) {
            if (t >= 16) {
                w[t & 15] = rotl32(
                    w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[(t - 16) & 15], 1);
            }
            uint32_t f;
            uint32_t k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const uint32_t next = rotl32(a, 5) + f + e + k + w[t & 15];
            e = d;
            d = c;
            c = rotl32(b, 30);
            b = a;
            a = next;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

void sha256CompressPortable(uint32_t state[8], const uint8_t* blocks, size_t count) {
    for (; count > 0; --count, blocks += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            w[i] = loadBe32(blocks + 4 * i);
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            if (t >= 16) {
                const uint32_t w15 = w[(t - 15) & 15];
                const uint32_t w2 = w[(t - 2) & 15];
                const uint32_t s0 = rotr32(w15, 7) ^ rotr32(w15, 18) ^ (w15 >> 3);
                const uint32_t s1 = rotr32(w2, 17) ^ rotr32(w2, 19) ^ (w2 >> 10);
                w[t & 15] += s0 + w[(t - 7) & 15] + s1;
            }
            const uint32_t sum1 = rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25);
            const uint32_t choose = (e & f) ^ (~e & g);
            const uint32_t t1 = h + sum1 + choose + kSha256K[t] + w[t & 15];
            const uint32_t sum0 = rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22);
            const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + sum0 + majority;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

namespace {

__attribute__((always_inline)) inline uint64_t sha512Schedule(uint64_t w[16], int t) {
    const uint64_t w15 = w[(t - 15) & 15];
    const uint64_t w2 = w[(t - 2) & 15];
    const uint64_t s0 = rotr64(w15, 1) ^ rotr64(w15, 8) ^ (w15 >> 7);
    const uint64_t s1 = rotr64(w2, 19) ^ rotr64(w2, 61) ^ (w2 >> 6);
    return w[t & 15] += s0 + w[(t - 7) & 15] + s1;
}

__attribute__((always_inline)) inline void sha512Blocks(uint64_t state[8], const uint8_t* blocks,
                                                        size_t count) {
    const auto nothing = [](auto) {};
    for (; count > 0; --count, blocks += 128) {
        uint64_t w[16];
        for (int t = 0; t < 16; ++t) {
            w[t] = loadBe64(blocks + 8 * t);
        }
        uint64_t v[8];
        for (int i = 0; i < 8; ++i) {
            v[i] = state[i];
        }
        Sha512MajorityCarry majorityCarry;
        sha512StartMajority(v, majorityCarry);
        // Sixteen rounds per pass: the schedule indexes are constants, so the
        // words stay in registers or plain stack slots, and the loop body
        // fits the processor's decoded-instruction cache. Fully unrolled
        // (14 KiB) it ran from the legacy decoders, whose speed depended on
        // where the linker happened to place the function.
        sha512SixteenRounds(
            v, majorityCarry, [&](auto i) { return w[i()] + kSha512K[i()]; }, nothing);
#pragma GCC unroll 1
        for (int t = 16; t < 80; t += 16) {
            sha512SixteenRounds(
                v, majorityCarry,
                [&](auto i) { return sha512Schedule(w, 16 + i()) + kSha512K[t + i()]; }, nothing);
        }
        for (int i = 0; i < 8; ++i) {
            state[i] += v[i];
        }
    }
}

}  // namespace

// The same code where BMI2's non-destructive rotations are available. The
// entry is aligned to a cache line, so that the loop's place relative to
// the instruction fetch blocks is the same in every binary that links it.
__attribute__((target("bmi2"), aligned(64))) void sha512CompressBmi2(
    uint64_t state[8], const uint8_t* blocks, size_t count, const uint8_t* last, size_t lastCount) {
    sha512Blocks(state, blocks, count);
    sha512Blocks(state, last, lastCount);
}

bool cpuHasBmi2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2");
}

// The compiler's check of AVX2 includes the operating system's saving of
// the vector registers.
bool cpuHasAvx2AndBmi2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
}

bool cpuHasAvx512VlAndBmi2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("bmi2");
}

__attribute__((aligned(64))) void sha512CompressPortable(uint64_t state[8], const uint8_t* blocks,
                                                         size_t count, const uint8_t* last,
                                                         size_t lastCount) {
    sha512Blocks(state, blocks, count);
    sha512Blocks(state, last, lastCount);
}

void sha1Compress(uint32_t state[5], const uint8_t* blocks, size_t count) {
    static const auto chosen = cpuHasShaExtensions() ? sha1CompressShaNi : sha1CompressPortable;
    chosen(state, blocks, count);
}

void sha256Compress(uint32_t state[8], const uint8_t* blocks, size_t count) {
    static const auto chosen = cpuHasShaExtensions() ? sha256CompressShaNi : sha256CompressPortable;
    chosen(state, blocks, count);
}

namespace {

using Sha512Blocks = void (*)(uint64_t*, const uint8_t*, size_t, const uint8_t*, size_t);

void sha512ChooseRoad(uint64_t state[8], const uint8_t* blocks, size_t count, const uint8_t* last,
                      size_t lastCount);

// Chosen by the first call, whenever that comes (a constructor of another
// file may hash before this file's dynamic initialisers run); every later
// call is one load and an indirect call, where a function's static would
// add its guard's check to each of a short digest's few calls.
std::atomic<Sha512Blocks> sha512Road{sha512ChooseRoad};

void sha512ChooseRoad(uint64_t state[8], const uint8_t* blocks, size_t count, const uint8_t* last,
                      size_t lastCount) {
    const Sha512Blocks chosen = cpuHasAvx512VlAndBmi2() ? sha512CompressAvx512
                                : cpuHasAvx2AndBmi2()   ? sha512CompressAvx2
                                : cpuHasBmi2()          ? sha512CompressBmi2
                                                        : sha512CompressPortable;
    sha512Road.store(chosen, std::memory_order_relaxed);
    chosen(state, blocks, count, last, lastCount);
}

}  // namespace

void sha512Compress(uint64_t state[8], const uint8_t* blocks, size_t count) {
    sha512Road.load(std::memory_order_relaxed)(state, blocks, count, nullptr, 0);
}

void sha512CompressThen(uint64_t state[8], const uint8_t* blocks, size_t count, const uint8_t* last,
                        size_t lastCount) {
    sha512Road.load(std::memory_order_relaxed)(state, blocks, count, last, lastCount);
}

}  // namespace icrypto::detail
