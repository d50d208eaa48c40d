// SHA-1 and SHA-256 block functions on the x86 SHA extensions. This file
// alone is compiled for those instructions (see CMakeLists.txt), so nothing
// in it may run before cpuHasShaExtensions() said yes.

#include <immintrin.h>

#include <utility>

#include "pki/crypto/sha_compress.h"

namespace icrypto::detail {

void sha1CompressShaNi(uint32_t state[5], const uint8_t* blocks, size_t count) {
    // Message words big-endian, the first word in the highest lane.
    const __m128i reverseBytes = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

    for (; count > 0; --count, blocks += 64) {
        const __m128i abcdSaved = abcd;
        const __m128i eSaved = e;
        __m128i msg[4];
        for (int i = 0; i < 4; ++i) {
            msg[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), reverseBytes);
        }
        __m128i previous = abcd;
        // Twenty groups of four rounds; group g uses the round function g / 5
        // and message words 4g..4g+3, computed four groups ahead.
        auto group = [&]<int G>() {
            __m128i words;
            if constexpr (G < 4) {
                words = msg[G];
            } else {
                words = _mm_sha1msg2_epu32(
                    _mm_xor_si128(_mm_sha1msg1_epu32(msg[G % 4], msg[(G + 1) % 4]),
                                  msg[(G + 2) % 4]),
                    msg[(G + 3) % 4]);
                msg[G % 4] = words;
            }
            __m128i ePlus;
            if constexpr (G == 0) {
                ePlus = _mm_add_epi32(e, words);
            } else {
                ePlus = _mm_sha1nexte_epu32(previous, words);
            }
            previous = abcd;
            abcd = _mm_sha1rnds4_epu32(abcd, ePlus, G / 5);
        };
        [&]<int... G>(std::integer_sequence<int, G...>) {
            (group.template operator()<G>(), ...);
        }
        (std::make_integer_sequence<int, 20>{});
        e = _mm_sha1nexte_epu32(previous, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }

    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
}

void sha256CompressShaNi(uint32_t state[8], const uint8_t* blocks, size_t count) {
    const __m128i swapWords = _mm_set_epi64x(0x0C0D0E0F08090A0BLL, 0x0405060700010203LL);
    // The instructions keep the state as the pairs ABEF and CDGH.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; count > 0; --count, blocks += 64) {
        const __m128i abefSaved = abef;
        const __m128i cdghSaved = cdgh;
        __m128i msg[4];
        for (int i = 0; i < 4; ++i) {
            msg[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), swapWords);
        }
        // Sixteen groups of four rounds; words 4g..4g+3 of group g come from
        // the four groups before it.
        auto group = [&]<int G>() {
            __m128i words;
            if constexpr (G < 4) {
                words = msg[G];
            } else {
                const __m128i w16 = msg[G % 4];
                const __m128i w12 = msg[(G + 1) % 4];
                const __m128i w8 = msg[(G + 2) % 4];
                const __m128i w4 = msg[(G + 3) % 4];
                words = _mm_sha256msg2_epu32(
                    _mm_add_epi32(_mm_sha256msg1_epu32(w16, w12), _mm_alignr_epi8(w4, w8, 4)), w4);
                msg[G % 4] = words;
            }
            __m128i k = _mm_add_epi32(
                words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * G)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
            k = _mm_shuffle_epi32(k, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, k);
        };
        [&]<int... G>(std::integer_sequence<int, G...>) {
            (group.template operator()<G>(), ...);
        }
        (std::make_integer_sequence<int, 16>{});
        abef = _mm_add_epi32(abef, abefSaved);
        cdgh = _mm_add_epi32(cdgh, cdghSaved);
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

}  // namespace icrypto::detail
