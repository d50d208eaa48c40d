// AES on the vector AES instructions over 512-bit registers: four blocks an
// instruction, eight registers together. This file alone is compiled for
// them (see CMakeLists.txt), so nothing in it may run before
// cpuHasVectorAes() said yes. Runs shorter than one batch of 32 blocks, and
// what is left after the batches, go to the AES-NI functions.

#include <immintrin.h>

#include "pki/crypto/avx512_diagnostics.h"

#include <cstdint>
#include <utility>

#include "pki/crypto/aes_blocks.h"

namespace icrypto::detail {

namespace {

constexpr size_t kRegisters = 8;
constexpr size_t kBatchBlocks = 4 * kRegisters;

struct WideSchedule {
    __m512i key[15];
    uint32_t rounds;
};

inline __m512i broadcast(__m128i block) {
    return _mm512_broadcast_i32x4(block);
}

// The portable schedule's big-endian words in the instructions' byte order,
// each round key in all four lanes.
inline WideSchedule loadWideSchedule(const AesKeys& keys) {
    const __m128i swapWords = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    WideSchedule schedule;
    schedule.rounds = keys.rounds;
    for (uint32_t r = 0; r <= keys.rounds; ++r) {
        const __m128i key = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys.roundKeys + 4 * r)), swapWords);
        schedule.key[r] = broadcast(key);
    }
    return schedule;
}

template <typename F>
inline void forRegisters(F f) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        (f(std::integral_constant<size_t, I>()), ...);
    }
    (std::make_index_sequence<kRegisters>());
}

inline __m512i load(const uint8_t* p) {
    return _mm512_loadu_si512(p);
}

inline void store(uint8_t* p, __m512i v) {
    _mm512_storeu_si512(p, v);
}

struct Forward {
    static __m512i round(__m512i x, __m512i key) { return _mm512_aesenc_epi128(x, key); }
    static __m512i last(__m512i x, __m512i key) { return _mm512_aesenclast_epi128(x, key); }
};

struct Backward {
    static __m512i round(__m512i x, __m512i key) { return _mm512_aesdec_epi128(x, key); }
    static __m512i last(__m512i x, __m512i key) { return _mm512_aesdeclast_epi128(x, key); }
};

template <typename Direction>
inline void cipherBatch(const WideSchedule& s, __m512i (&b)[kRegisters]) {
    forRegisters([&](auto i) { b[i] = _mm512_xor_si512(b[i], s.key[0]); });
    for (uint32_t r = 1; r < s.rounds; ++r) {
        const __m512i key = s.key[r];
        forRegisters([&](auto i) { b[i] = Direction::round(b[i], key); });
    }
    forRegisters([&](auto i) { b[i] = Direction::last(b[i], s.key[s.rounds]); });
}

inline void encryptBatch(const WideSchedule& s, __m512i (&b)[kRegisters]) {
    cipherBatch<Forward>(s, b);
}

// Whole batches of independent blocks, then the rest through AES-NI.
template <typename Direction>
void independentBatches(const AesKeys& keys, const uint8_t* input, uint8_t* output, size_t blocks,
                        void (*rest)(const AesKeys&, const uint8_t*, uint8_t*, size_t)) {
    const WideSchedule s = loadWideSchedule(keys);
    for (; blocks >= kBatchBlocks;
         blocks -= kBatchBlocks, input += 16 * kBatchBlocks, output += 16 * kBatchBlocks) {
        __m512i b[kRegisters];
        forRegisters([&](auto i) { b[i] = load(input + 64 * i); });
        cipherBatch<Direction>(s, b);
        forRegisters([&](auto i) { store(output + 64 * i, b[i]); });
    }
    rest(keys, input, output, blocks);
}

}  // namespace

__attribute__((flatten)) void aesEncryptVectorAes(const AesKeys& keys, const uint8_t* input,
                                                  uint8_t* output, size_t blocks) {
    independentBatches<Forward>(keys, input, output, blocks, aesEncryptAesNi);
}

__attribute__((flatten)) void aesDecryptVectorAes(const AesKeys& keys, const uint8_t* input,
                                                  uint8_t* output, size_t blocks) {
    independentBatches<Backward>(keys, input, output, blocks, aesDecryptAesNi);
}

// Each register's blocks are chained to the four ciphertext blocks before
// them: the last block of the register before (or the chaining value) and
// its own first three, put together with one lane shift.
__attribute__((flatten)) void aesCbcDecryptVectorAes(const AesKeys& keys, uint8_t* iv,
                                                     const uint8_t* input, uint8_t* output,
                                                     size_t blocks) {
    const WideSchedule s = loadWideSchedule(keys);
    __m512i previous = _mm512_inserti32x4(_mm512_setzero_si512(),
                                          _mm_loadu_si128(reinterpret_cast<__m128i*>(iv)), 3);
    for (; blocks >= kBatchBlocks;
         blocks -= kBatchBlocks, input += 16 * kBatchBlocks, output += 16 * kBatchBlocks) {
        __m512i cipher[kRegisters];
        __m512i b[kRegisters];
        forRegisters([&](auto i) {
            cipher[i] = load(input + 64 * i);
            b[i] = cipher[i];
        });
        cipherBatch<Backward>(s, b);
        store(output, _mm512_xor_si512(b[0], _mm512_alignr_epi64(cipher[0], previous, 6)));
        forRegisters([&](auto i) {
            if constexpr (i > 0) {
                store(output + 64 * i,
                      _mm512_xor_si512(b[i], _mm512_alignr_epi64(cipher[i], cipher[i - 1], 6)));
            }
        });
        previous = cipher[kRegisters - 1];
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), _mm512_extracti32x4_epi32(previous, 3));
    aesCbcDecryptAesNi(keys, iv, input, output, blocks);
}

// The counter as a little-endian 128-bit number in every lane, the lanes
// one apart; a batch over which the low half would carry goes to AES-NI.
__attribute__((flatten)) void aesCtrVectorAes(const AesKeys& keys, uint8_t* counter,
                                              const uint8_t* input, uint8_t* output,
                                              size_t blocks) {
    const WideSchedule s = loadWideSchedule(keys);
    const __m128i reverse128 = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i reverse = broadcast(reverse128);
    const __m512i laneSteps = _mm512_set_epi64(0, 3, 0, 2, 0, 1, 0, 0);
    const __m512i registerStep = _mm512_set_epi64(0, 4, 0, 4, 0, 4, 0, 4);
    while (blocks >= kBatchBlocks) {
        const __m128i value = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(counter)), reverse128);
        const auto low = static_cast<uint64_t>(_mm_cvtsi128_si64(value));
        if (low > UINT64_MAX - kBatchBlocks) {
            aesCtrAesNi(keys, counter, input, output, kBatchBlocks);
        } else {
            __m512i next = _mm512_add_epi64(broadcast(value), laneSteps);
            __m512i b[kRegisters];
            forRegisters([&](auto i) {
                b[i] = _mm512_shuffle_epi8(next, reverse);
                next = _mm512_add_epi64(next, registerStep);
            });
            encryptBatch(s, b);
            forRegisters([&](auto i) {
                store(output + 64 * i, _mm512_xor_si512(b[i], load(input + 64 * i)));
            });
            const __m128i after = _mm_add_epi64(value, _mm_set_epi64x(0, kBatchBlocks));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(counter),
                             _mm_shuffle_epi8(after, reverse128));
        }
        blocks -= kBatchBlocks;
        input += 16 * kBatchBlocks;
        output += 16 * kBatchBlocks;
    }
    aesCtrAesNi(keys, counter, input, output, blocks);
}

}  // namespace icrypto::detail
