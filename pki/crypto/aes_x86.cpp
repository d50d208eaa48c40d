// AES on the x86 AES instructions. This file alone is compiled for them (see
// CMakeLists.txt), so nothing in it may run before cpuHasAesNi() said yes.
//
// The round keys are those of the portable schedule: its words are
// big-endian numbers, so each is byte-swapped into the block order the
// instructions take; its decryption schedule is already the equivalent
// inverse cipher's that AESDEC expects. Independent blocks go through the
// rounds eight at a time, so the instructions' latency overlaps.

#include <immintrin.h>

#include <cstdint>
#include <utility>

#include "pki/crypto/aes_blocks.h"

namespace icrypto::detail {

namespace {

constexpr size_t kLanes = 8;

struct Schedule {
    __m128i key[15];
    uint32_t rounds;
};

inline Schedule loadSchedule(const AesKeys& keys) {
    const __m128i swapWords = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    Schedule schedule;
    schedule.rounds = keys.rounds;
    for (uint32_t r = 0; r <= keys.rounds; ++r) {
        schedule.key[r] = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys.roundKeys + 4 * r)), swapWords);
    }
    return schedule;
}

inline __m128i load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Runs f(i) for every lane i, written out one by one, so that the lanes stay
// in registers (a loop over an array of them goes through memory); the
// entry points below are flattened so that all of it is inlined.
template <size_t N, typename F>
inline void forLanes(F f) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        (f(std::integral_constant<size_t, I>()), ...);
    }
    (std::make_index_sequence<N>());
}

template <size_t N, typename Step>
inline void eachLane(__m128i (&b)[N], Step step) {
    forLanes<N>([&](auto i) { b[i] = step(b[i]); });
}

// The instructions of one direction: the middle rounds and the last.
struct Forward {
    static __m128i round(__m128i x, __m128i key) { return _mm_aesenc_si128(x, key); }
    static __m128i last(__m128i x, __m128i key) { return _mm_aesenclast_si128(x, key); }
};

struct Backward {
    static __m128i round(__m128i x, __m128i key) { return _mm_aesdec_si128(x, key); }
    static __m128i last(__m128i x, __m128i key) { return _mm_aesdeclast_si128(x, key); }
};

template <typename Direction, size_t N>
inline void cipherLanes(const Schedule& s, __m128i (&b)[N]) {
    const __m128i first = s.key[0];
    eachLane(b, [first](__m128i x) { return _mm_xor_si128(x, first); });
    for (uint32_t r = 1; r < s.rounds; ++r) {
        const __m128i key = s.key[r];
        eachLane(b, [key](__m128i x) { return Direction::round(x, key); });
    }
    const __m128i last = s.key[s.rounds];
    eachLane(b, [last](__m128i x) { return Direction::last(x, last); });
}

template <size_t N>
inline void encryptLanes(const Schedule& s, __m128i (&b)[N]) {
    cipherLanes<Forward>(s, b);
}

template <size_t N>
inline void decryptLanes(const Schedule& s, __m128i (&b)[N]) {
    cipherLanes<Backward>(s, b);
}

// Whole blocks through a lane function, eight at a time, then one at a time.
template <typename Lanes>
void independentBlocks(const AesKeys& keys, const uint8_t* input, uint8_t* output, size_t blocks,
                       Lanes lanes) {
    const Schedule s = loadSchedule(keys);
    for (; blocks >= kLanes; blocks -= kLanes, input += 16 * kLanes, output += 16 * kLanes) {
        __m128i b[kLanes];
        forLanes<kLanes>([&](auto i) { b[i] = load(input + 16 * i); });
        lanes(s, b);
        forLanes<kLanes>([&](auto i) { store(output + 16 * i, b[i]); });
    }
    for (; blocks > 0; --blocks, input += 16, output += 16) {
        __m128i b[1] = {load(input)};
        lanes(s, b);
        store(output, b[0]);
    }
}

}  // namespace

__attribute__((flatten)) void aesEncryptAesNi(const AesKeys& keys, const uint8_t* input,
                                              uint8_t* output, size_t blocks) {
    independentBlocks(keys, input, output, blocks,
                      [](const Schedule& s, auto& b) { encryptLanes(s, b); });
}

__attribute__((flatten)) void aesDecryptAesNi(const AesKeys& keys, const uint8_t* input,
                                              uint8_t* output, size_t blocks) {
    independentBlocks(keys, input, output, blocks,
                      [](const Schedule& s, auto& b) { decryptLanes(s, b); });
}

// Each block waits for the one before it: one lane, whose time is the
// rounds' latency. Nothing else stays on the chain: the last round's key
// (XORed in by AESENCLAST itself) carries the next input block and the
// first round key too, so the next block's rounds start straight from the
// last round's result, and the ciphertext is taken back out beside the
// chain.
__attribute__((flatten)) void aesCbcEncryptAesNi(const AesKeys& keys, uint8_t* iv,
                                                 const uint8_t* input, uint8_t* output,
                                                 size_t blocks) {
    const Schedule s = loadSchedule(keys);
    __m128i chain = load(iv);
    if (blocks == 0) {
        return;
    }
    const __m128i lastKey = s.key[s.rounds];
    chain = _mm_xor_si128(chain, _mm_xor_si128(load(input), s.key[0]));
    for (; blocks > 1; --blocks, input += 16, output += 16) {
        for (uint32_t r = 1; r < s.rounds; ++r) {
            chain = _mm_aesenc_si128(chain, s.key[r]);
        }
        const __m128i next = _mm_xor_si128(load(input + 16), s.key[0]);
        chain = _mm_aesenclast_si128(chain, _mm_xor_si128(lastKey, next));
        store(output, _mm_xor_si128(chain, next));
    }
    for (uint32_t r = 1; r < s.rounds; ++r) {
        chain = _mm_aesenc_si128(chain, s.key[r]);
    }
    chain = _mm_aesenclast_si128(chain, lastKey);
    store(output, chain);
    store(iv, chain);
}

__attribute__((flatten)) void aesCbcDecryptAesNi(const AesKeys& keys, uint8_t* iv,
                                                 const uint8_t* input, uint8_t* output,
                                                 size_t blocks) {
    const Schedule s = loadSchedule(keys);
    __m128i previous = load(iv);
    for (; blocks >= kLanes; blocks -= kLanes, input += 16 * kLanes, output += 16 * kLanes) {
        __m128i cipher[kLanes];
        __m128i b[kLanes];
        forLanes<kLanes>([&](auto i) {
            cipher[i] = load(input + 16 * i);
            b[i] = cipher[i];
        });
        decryptLanes(s, b);
        store(output, _mm_xor_si128(b[0], previous));
        forLanes<kLanes - 1>(
            [&](auto i) { store(output + 16 * (i + 1), _mm_xor_si128(b[i + 1], cipher[i])); });
        previous = cipher[kLanes - 1];
    }
    for (; blocks > 0; --blocks, input += 16, output += 16) {
        const __m128i cipher = load(input);
        __m128i b[1] = {cipher};
        decryptLanes(s, b);
        store(output, _mm_xor_si128(b[0], previous));
        previous = cipher;
    }
    store(iv, previous);
}

// The counter is kept as a little-endian 128-bit number in a register, so a
// batch's blocks are one addition and one byte reversal each; a batch over
// which the low half would carry takes the slow path.
__attribute__((flatten)) void aesCtrAesNi(const AesKeys& keys, uint8_t* counter,
                                          const uint8_t* input, uint8_t* output, size_t blocks) {
    const Schedule s = loadSchedule(keys);
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m128i value = _mm_shuffle_epi8(load(counter), reverse);
    const auto low = [&] { return static_cast<uint64_t>(_mm_cvtsi128_si64(value)); };
    const auto advance = [&](uint64_t by) {
        const uint64_t before = low();
        value = _mm_add_epi64(value, _mm_set_epi64x(0, static_cast<long long>(by)));
        if (low() < before) {
            value = _mm_add_epi64(value, _mm_set_epi64x(1, 0));
        }
    };
    for (; blocks >= kLanes; blocks -= kLanes, input += 16 * kLanes, output += 16 * kLanes) {
        __m128i b[kLanes];
        if (low() <= UINT64_MAX - kLanes) {
            forLanes<kLanes>([&](auto i) {
                b[i] = _mm_shuffle_epi8(_mm_add_epi64(value, _mm_set_epi64x(0, i)), reverse);
            });
            value = _mm_add_epi64(value, _mm_set_epi64x(0, kLanes));
        } else {
            for (size_t i = 0; i < kLanes; ++i) {
                b[i] = _mm_shuffle_epi8(value, reverse);
                advance(1);
            }
        }
        encryptLanes(s, b);
        forLanes<kLanes>(
            [&](auto i) { store(output + 16 * i, _mm_xor_si128(b[i], load(input + 16 * i))); });
    }
    for (; blocks > 0; --blocks, input += 16, output += 16) {
        __m128i b[1] = {_mm_shuffle_epi8(value, reverse)};
        advance(1);
        encryptLanes(s, b);
        store(output, _mm_xor_si128(b[0], load(input)));
    }
    store(counter, _mm_shuffle_epi8(value, reverse));
}

}  // namespace icrypto::detail
