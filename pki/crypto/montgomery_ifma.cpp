// The IFMA products of montgomery_ifma.h: Gueron and Krasnov's almost
// Montgomery multiplication in radix 2^52. Each of D steps adds the low
// halves of a·b[i] and of m·y (y chosen so that the lowest digit becomes
// divisible by 2^52), drops that digit (its carry kept), and adds the high
// halves, which belong one digit up, after the drop. A lane takes at most
// 4D products of 52 bits, well within its 64; the carries between lanes
// are settled once at the end.
//
// This file alone is compiled for AVX-512F and IFMA (see CMakeLists.txt),
// so nothing in it may run before cpuHasIfma() said yes.

#include "pki/crypto/montgomery_ifma.h"

#include <immintrin.h>

// GCC 12's 512-bit intrinsics start from an "undefined" register, which its
// own flow analysis then reports as used uninitialised wherever they inline.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace icrypto::detail {

namespace {

constexpr uint64_t kDigitMask = (uint64_t{1} << 52) - 1;

// The accumulator of one product, V registers.
template <int V>
struct Accumulator {
    __m512i lane[V];
};

template <int V>
__attribute__((always_inline)) inline void addLowHalves(Accumulator<V>& acc, const uint64_t* x,
                                                        __m512i factor) {
    for (int k = 0; k < V; ++k) {
        acc.lane[k] = _mm512_madd52lo_epu64(acc.lane[k], _mm512_load_si512(x + 8 * k), factor);
    }
}

template <int V>
__attribute__((always_inline)) inline void addHighHalves(Accumulator<V>& acc, const uint64_t* x,
                                                         __m512i factor) {
    for (int k = 0; k < V; ++k) {
        acc.lane[k] = _mm512_madd52hi_epu64(acc.lane[k], _mm512_load_si512(x + 8 * k), factor);
    }
}

// One step of one product: digit b of the second factor.
template <int V>
__attribute__((always_inline)) inline void step(Accumulator<V>& acc, const uint64_t* a,
                                                const uint64_t* m, uint64_t minusInverse,
                                                uint64_t b) {
    const __m512i factor = _mm512_set1_epi64(static_cast<long long>(b));
    addLowHalves(acc, a, factor);
    const auto lowest =
        static_cast<uint64_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(acc.lane[0])));
    const uint64_t y = (lowest * minusInverse) & kDigitMask;
    const __m512i reducer = _mm512_set1_epi64(static_cast<long long>(y));
    addLowHalves(acc, m, reducer);
    // The lowest digit is now a multiple of 2^52: its carry moves down with
    // the rest.
    const uint64_t carry = (lowest + ((m[0] * y) & kDigitMask)) >> 52;
    for (int k = 0; k + 1 < V; ++k) {
        acc.lane[k] = _mm512_alignr_epi64(acc.lane[k + 1], acc.lane[k], 1);
    }
    acc.lane[V - 1] = _mm512_alignr_epi64(_mm512_setzero_si512(), acc.lane[V - 1], 1);
    acc.lane[0] =
        _mm512_add_epi64(acc.lane[0], _mm512_maskz_set1_epi64(1, static_cast<long long>(carry)));
    addHighHalves(acc, a, factor);
    addHighHalves(acc, m, reducer);
}

// Every lane below 2^52: one pass moves each lane's bits above 52 to the
// next lane, which leaves lanes below 2^53; the single carries that are
// then left ripple through lanes of all ones, found at once by adding the
// masks as integers.
template <int V>
__attribute__((always_inline)) inline void settle(Accumulator<V>& acc, uint64_t* out) {
    const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kDigitMask));
    __m512i carries[V];
    for (int k = 0; k < V; ++k) {
        carries[k] = _mm512_srli_epi64(acc.lane[k], 52);
        acc.lane[k] = _mm512_and_si512(acc.lane[k], mask);
    }
    for (int k = V - 1; k > 0; --k) {
        acc.lane[k] =
            _mm512_add_epi64(acc.lane[k], _mm512_alignr_epi64(carries[k], carries[k - 1], 7));
    }
    acc.lane[0] =
        _mm512_add_epi64(acc.lane[0], _mm512_alignr_epi64(carries[0], _mm512_setzero_si512(), 7));
    uint64_t generate = 0;
    uint64_t propagate = 0;
    for (int k = 0; k < V; ++k) {
        generate |= uint64_t{_mm512_cmpgt_epu64_mask(acc.lane[k], mask)} << (8 * k);
        propagate |= uint64_t{_mm512_cmpeq_epu64_mask(acc.lane[k], mask)} << (8 * k);
    }
    const uint64_t carried = ((generate << 1) + propagate) ^ propagate;
    const __m512i one = _mm512_set1_epi64(1);
    for (int k = 0; k < V; ++k) {
        const auto lanes = static_cast<__mmask8>(carried >> (8 * k));
        const __m512i sum = _mm512_mask_add_epi64(acc.lane[k], lanes, acc.lane[k], one);
        _mm512_store_si512(out + 8 * k, _mm512_and_si512(sum, mask));
    }
}

template <int V>
void multiplyPairOf(const IfmaPair& pair, uint64_t* const out[2], const uint64_t* const a[2],
                    const uint64_t* const b[2]) {
    Accumulator<V> first;
    Accumulator<V> second;
    for (int k = 0; k < V; ++k) {
        first.lane[k] = _mm512_setzero_si512();
        second.lane[k] = _mm512_setzero_si512();
    }
    const uint64_t* m0 = pair.modulus[0];
    const uint64_t* m1 = pair.modulus[1];
    // The two chains in one loop: each waits on its own lowest digit.
    for (size_t i = 0; i < pair.digits; ++i) {
        step(first, a[0], m0, pair.minusInverse[0], b[0][i]);
        step(second, a[1], m1, pair.minusInverse[1], b[1][i]);
    }
    settle(first, out[0]);
    settle(second, out[1]);
}

template <int V>
void selectPairOf(uint64_t* const out[2], const uint64_t* const table[2], size_t entries,
                  const unsigned index[2]) {
    for (int half = 0; half < 2; ++half) {
        __m512i chosen[V];
        for (int k = 0; k < V; ++k) {
            chosen[k] = _mm512_setzero_si512();
        }
        const __m512i wanted = _mm512_set1_epi64(index[half]);
        for (size_t e = 0; e < entries; ++e) {
            const __mmask8 hit =
                _mm512_cmpeq_epu64_mask(_mm512_set1_epi64(static_cast<long long>(e)), wanted);
            const uint64_t* entry = table[half] + e * 8 * V;
            for (int k = 0; k < V; ++k) {
                chosen[k] = _mm512_mask_mov_epi64(chosen[k], hit, _mm512_load_si512(entry + 8 * k));
            }
        }
        for (int k = 0; k < V; ++k) {
            _mm512_store_si512(out[half] + 8 * k, chosen[k]);
        }
    }
}

}  // namespace

void ifmaMultiplyPair(const IfmaPair& pair, uint64_t* const out[2], const uint64_t* const a[2],
                      const uint64_t* const b[2]) {
    switch (ifmaLanes(pair.digits) / 8) {
        case 2:
            return multiplyPairOf<2>(pair, out, a, b);
        case 3:
            return multiplyPairOf<3>(pair, out, a, b);
        case 4:
            return multiplyPairOf<4>(pair, out, a, b);
        default:
            return multiplyPairOf<5>(pair, out, a, b);
    }
}

void ifmaSelectPair(const IfmaPair& pair, uint64_t* const out[2], const uint64_t* const table[2],
                    size_t entries, const unsigned index[2]) {
    switch (ifmaLanes(pair.digits) / 8) {
        case 2:
            return selectPairOf<2>(out, table, entries, index);
        case 3:
            return selectPairOf<3>(out, table, entries, index);
        case 4:
            return selectPairOf<4>(out, table, entries, index);
        default:
            return selectPairOf<5>(out, table, entries, index);
    }
}

}  // namespace icrypto::detail
