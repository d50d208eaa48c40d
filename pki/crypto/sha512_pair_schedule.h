#pragma once

// The SHA-512 block function with the message schedule in 256-bit vector
// registers, for the files compiled for those instructions (AVX2, and
// AVX-512's 256-bit forms where the processor has them).
//
// The rounds are bound by the integer units: a third of the scalar work
// was the schedule. Here the vector unit computes it for two blocks at once
// (one per 128-bit lane, two words per lane), in step with the first
// block's rounds, and leaves word plus constant on the stack; the second
// block's rounds then only read them.

#include <immintrin.h>

#include "pki/crypto/sha512_rounds.h"

namespace icrypto::detail {

// Internal linkage for the same reason as in sha512_rounds.h.
namespace {

// Words t, t + 1 of both blocks plus their constants, as the rounds read
// them: block b's word t at 4 * (t / 2) + 2 * b + t % 2.
inline void storeWithConstants(uint64_t* wk, int t, __m256i words) {
    const __m256i k = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha512K + t)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 2 * t), _mm256_add_epi64(words, k));
}

// One schedule step: x holds words 2j - 16 … 2j - 1 of both blocks as eight
// pairs, pair j - 8 in slot K; it is replaced by pair j (words 2j, 2j + 1).
// Both words of a pair depend only on words at least two back.
template <typename Sigmas, int K>
__attribute__((always_inline)) inline void schedulePair(__m256i x[8], uint64_t* wk, int t) {
    const __m256i w15 = _mm256_alignr_epi8(x[(K + 1) & 7], x[K], 8);
    const __m256i w7 = _mm256_alignr_epi8(x[(K + 5) & 7], x[(K + 4) & 7], 8);
    const __m256i w2 = x[(K + 7) & 7];
    x[K] = _mm256_add_epi64(_mm256_add_epi64(x[K], Sigmas::small0(w15)),
                            _mm256_add_epi64(w7, Sigmas::small1(w2)));
    storeWithConstants(wk, t, x[K]);
}

// Loads two blocks (the same block twice when it is the last) as pairs
// 0…7 and stores their words plus constants.
__attribute__((always_inline)) inline void loadPair(__m256i x[8], uint64_t* wk,
                                                    const uint8_t* first, const uint8_t* second) {
    const __m256i reverseBytes = _mm256_set_epi64x(0x08090A0B0C0D0E0FLL, 0x0001020304050607LL,
                                                   0x08090A0B0C0D0E0FLL, 0x0001020304050607LL);
    for (int i = 0; i < 8; ++i) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 16 * i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + 16 * i));
        x[i] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1),
                                   reverseBytes);
        storeWithConstants(wk, 2 * i, x[i]);
    }
}

// The eighty rounds of one block, reading lane 0 or 2 of wk. With Schedule,
// eight schedule steps run in each of the first two thirty-two-round passes
// (one every four rounds), writing sixteen words from firstWord on, the
// sixteen of the second pass after those of the first, into target.
template <typename Sigmas, bool Schedule>
__attribute__((always_inline)) inline void hashBlock(uint64_t state[8], const uint64_t* wk,
                                                     int lane, __m256i x[8], uint64_t* target,
                                                     int firstWord) {
    uint64_t v[8];
    for (int i = 0; i < 8; ++i) {
        v[i] = state[i];
    }
    Sha512MajorityCarry majorityCarry;
    sha512StartMajority(v, majorityCarry);
    const auto nothing = [](auto) {};
    const auto read = [&](int t) {
        return [&, t](auto i) { return wk[2 * t + 4 * (i() / 2) + lane + i() % 2]; };
    };
    if constexpr (Schedule) {
#pragma GCC unroll 1
        for (int t = 0; t < 64; t += 32) {
            const int word = firstWord + t / 2;
            sha512SixteenRounds(v, majorityCarry, read(t), [&](auto i) {
                if constexpr (i() % 4 == 3) {
                    schedulePair<Sigmas, i() / 4>(x, target, word + 2 * (i() / 4));
                }
            });
            sha512SixteenRounds(v, majorityCarry, read(t + 16), [&](auto i) {
                if constexpr (i() % 4 == 3) {
                    schedulePair<Sigmas, 4 + i() / 4>(x, target, word + 8 + 2 * (i() / 4));
                }
            });
        }
        sha512SixteenRounds(v, majorityCarry, read(64), nothing);
    } else {
#pragma GCC unroll 1
        for (int t = 0; t < 80; t += 16) {
            sha512SixteenRounds(v, majorityCarry, read(t), nothing);
        }
    }
    for (int i = 0; i < 8; ++i) {
        state[i] += v[i];
    }
}

// The block function over pairs of blocks (a lone last block is scheduled
// twice and hashed once): count blocks, then lastCount blocks from last
// (the padded end of a message, kept elsewhere), as one run. The schedule
// runs a pair ahead: the first block's rounds finish the pair's own words
// 48…79, the second block's rounds start the next pair (words 16…47), so
// the vector work is spread over all the rounds; only the first pair's
// schedule and the last block's rounds stand alone, once a run. Sigmas
// gives the two small sigma functions on four words.
template <typename Sigmas>
__attribute__((always_inline)) inline void sha512CompressPairs(uint64_t state[8],
                                                               const uint8_t* blocks, size_t count,
                                                               const uint8_t* last,
                                                               size_t lastCount) {
    const size_t total = count + lastCount;
    if (total == 0) {
        return;
    }
    const auto block = [&](size_t i) {
        return i < count ? blocks + 128 * i : last + 128 * (i - count);
    };
    // The pair starting at block i.
    const auto load = [&](__m256i x[8], uint64_t* wk, size_t i) {
        loadPair(x, wk, block(i), block(i + 1 < total ? i + 1 : i));
    };
    alignas(32) uint64_t wk[2][2 * 80];
    __m256i x[8];
    load(x, wk[0], 0);
    [&]<int... J>(std::integer_sequence<int, J...>) __attribute__((always_inline)) {
        (schedulePair<Sigmas, (8 + J) % 8>(x, wk[0], 16 + 2 * J), ...);
    }
    (std::make_integer_sequence<int, 16>{});
    int current = 0;
    for (size_t next = 2;; next += 2) {
        hashBlock<Sigmas, true>(state, wk[current], 0, x, wk[current], 48);
        if (next - 1 == total) {
            return;
        }
        if (next == total) {
            hashBlock<Sigmas, false>(state, wk[current], 2, x, wk[current], 0);
            return;
        }
        load(x, wk[current ^ 1], next);
        hashBlock<Sigmas, true>(state, wk[current], 2, x, wk[current ^ 1], 16);
        current ^= 1;
    }
}

}  // namespace

}  // namespace icrypto::detail
