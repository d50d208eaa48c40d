// Kuznyechik on the vector road: the portable road's tables, each lookup
// one 128-bit load and XOR, and up to four independent blocks walked
// together so that their loads overlap. This file alone is compiled for
// AVX2 (see CMakeLists.txt), so nothing in it may run before cpuHasAvx2()
// said yes. Gathers, which would let a register take the lookups of several
// blocks, lose to these plain loads.

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "pki/crypto/kuznyechik_road.h"

namespace icrypto::detail {

namespace {

constexpr size_t kLanes = 4;

inline __m128i load(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

inline void store(void* p, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

inline __m128i key(const KuznyechikKeys& keys, int r) {
    return load(keys.k[r]);
}

template <size_t N, typename F>
inline void forLanes(F f) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        (f(std::integral_constant<size_t, I>()), ...);
    }
    (std::make_index_sequence<N>());
}

inline __m128i entry(const KuznyechikTables& t, int i, uint64_t word, int shift) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(&t[i][(word >> shift) & 0xFF]));
}

// The table walk of one block: four partial sums of four lookups each.
inline __m128i walk(const KuznyechikTables& t, __m128i x) {
    const auto lo = static_cast<uint64_t>(_mm_cvtsi128_si64(x));
    const auto hi = static_cast<uint64_t>(_mm_extract_epi64(x, 1));
    const __m128i a = _mm_xor_si128(_mm_xor_si128(entry(t, 0, lo, 0), entry(t, 1, lo, 8)),
                                    _mm_xor_si128(entry(t, 2, lo, 16), entry(t, 3, lo, 24)));
    const __m128i b = _mm_xor_si128(_mm_xor_si128(entry(t, 4, lo, 32), entry(t, 5, lo, 40)),
                                    _mm_xor_si128(entry(t, 6, lo, 48), entry(t, 7, lo, 56)));
    const __m128i c = _mm_xor_si128(_mm_xor_si128(entry(t, 8, hi, 0), entry(t, 9, hi, 8)),
                                    _mm_xor_si128(entry(t, 10, hi, 16), entry(t, 11, hi, 24)));
    const __m128i d = _mm_xor_si128(_mm_xor_si128(entry(t, 12, hi, 32), entry(t, 13, hi, 40)),
                                    _mm_xor_si128(entry(t, 14, hi, 48), entry(t, 15, hi, 56)));
    return _mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
}

// Each byte through a 256-byte table.
inline __m128i substitute(const uint8_t* table, __m128i x) {
    alignas(16) uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), x);
    for (uint8_t& b : bytes) {
        b = table[b];
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
}

template <size_t N>
inline void encryptLanes(const KuznyechikKeys& keys, __m128i (&x)[N]) {
    forLanes<N>([&](auto i) { x[i] = _mm_xor_si128(x[i], key(keys, 0)); });
    for (int r = 1; r < 10; ++r) {
        const __m128i k = key(keys, r);
        forLanes<N>([&](auto i) { x[i] = _mm_xor_si128(walk(kKuznyechikForward, x[i]), k); });
    }
}

// As the portable road: L^-1 first (the backward tables on S(c)), the
// rounds in the inverse-linear domain, S^-1 last.
template <size_t N>
inline void decryptLanes(const KuznyechikKeys& keys, __m128i (&x)[N]) {
    forLanes<N>([&](auto i) {
        x[i] = _mm_xor_si128(walk(kKuznyechikBackward, substitute(kGostPi, x[i])), key(keys, 9));
    });
    for (int r = 8; r > 0; --r) {
        const __m128i k = key(keys, r);
        forLanes<N>([&](auto i) { x[i] = _mm_xor_si128(walk(kKuznyechikBackward, x[i]), k); });
    }
    forLanes<N>([&](auto i) {
        x[i] = _mm_xor_si128(substitute(kKuznyechikInversePi.data(), x[i]), key(keys, 0));
    });
}

template <typename Lanes>
inline void independentBlocks(const uint8_t* input, uint8_t* output, size_t blocks, Lanes lanes) {
    for (; blocks >= kLanes; blocks -= kLanes, input += 16 * kLanes, output += 16 * kLanes) {
        __m128i x[kLanes];
        forLanes<kLanes>([&](auto i) { x[i] = load(input + 16 * i); });
        lanes(x);
        forLanes<kLanes>([&](auto i) { store(output + 16 * i, x[i]); });
    }
    for (; blocks > 0; --blocks, input += 16, output += 16) {
        __m128i x[1] = {load(input)};
        lanes(x);
        store(output, x[0]);
    }
}

struct Avx2Core {
    __attribute__((flatten)) static void encrypt(const KuznyechikKeys& keys, const uint8_t* input,
                                                 uint8_t* output, size_t blocks) {
        independentBlocks(input, output, blocks, [&](auto& x) { encryptLanes(keys, x); });
    }
    __attribute__((flatten)) static void decrypt(const KuznyechikKeys& keys, const uint8_t* input,
                                                 uint8_t* output, size_t blocks) {
        independentBlocks(input, output, blocks, [&](auto& x) { decryptLanes(keys, x); });
    }
};

}  // namespace

constexpr KuznyechikRoad kKuznyechikAvx2 = KuznyechikTableModes<Avx2Core>::road();

}  // namespace icrypto::detail
