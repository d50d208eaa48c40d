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

#include <initializer_list>
#include <type_traits>

#include "pki/crypto/avx512_diagnostics.h"

namespace icrypto::detail {

namespace {

constexpr uint64_t kDigitMask = (uint64_t{1} << 52) - 1;

// The accumulator of one product, V registers.
template <int V>
struct Accumulator {
    __m512i lane[V];
};

// One product's running sum: the lanes, and its lowest digit with the
// carries the lanes leave out, kept in a general register.
template <int V>
struct Chain {
    Accumulator<V> acc;
    uint64_t lowest = 0;
    uint64_t carry = 0;
};

__attribute__((always_inline)) inline __m512i broadcast(uint64_t value) {
    return _mm512_set1_epi64(static_cast<long long>(value));
}

__attribute__((always_inline)) inline uint64_t low52(uint64_t x, uint64_t y) {
    return (x * y) & kDigitMask;
}

__attribute__((always_inline)) inline uint64_t high52(uint64_t x, uint64_t y) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * y) >> 52);
}

template <int V>
__attribute__((always_inline)) inline void begin(Chain<V>& chain, const uint64_t* a, uint64_t b) {
    const __m512i factor = broadcast(b);
#pragma GCC unroll 16
    for (int k = 0; k < V; ++k) {
        chain.acc.lane[k] =
            _mm512_madd52lo_epu64(_mm512_setzero_si512(), _mm512_load_si512(a + 8 * k), factor);
    }
    chain.lowest = low52(a[0], b);
}

// Step i of one product, b = b[i], next = b[i + 1]. The running sum holds
// the low halves of a·b[i] already; the step adds the low halves of m·y,
// drops the lowest digit, and adds the high halves of a·b[i] and m·y and
// the low halves of a·b[i + 1]. The next lowest digit, which the next y
// waits on, is worked out in general registers from lane 1 and the
// products of the two lowest digits, so that the chain from one y to the
// next holds no trip through the vector registers.
template <int V>
__attribute__((always_inline)) inline void step(Chain<V>& chain, const uint64_t* a,
                                                const uint64_t* m, uint64_t minusInverse,
                                                uint64_t b, uint64_t next) {
    const uint64_t y = (chain.lowest * minusInverse) & kDigitMask;
    const auto secondLane =
        static_cast<uint64_t>(_mm_extract_epi64(_mm512_castsi512_si128(chain.acc.lane[0]), 1));
    const uint64_t carry = (chain.lowest + low52(m[0], y)) >> 52;
    chain.carry = carry;
    chain.lowest =
        secondLane + low52(m[1], y) + high52(a[0], b) + high52(m[0], y) + low52(a[0], next) + carry;
    const __m512i factor = broadcast(b);
    const __m512i following = broadcast(next);
    const __m512i reducer = broadcast(y);
    __m512i reduced[V];
#pragma GCC unroll 16
    for (int k = 0; k < V; ++k) {
        const __m512i ak = _mm512_load_si512(a + 8 * k);
        const __m512i mk = _mm512_load_si512(m + 8 * k);
        const __m512i ahead = _mm512_madd52lo_epu64(
            _mm512_madd52hi_epu64(_mm512_setzero_si512(), ak, factor), ak, following);
        reduced[k] = _mm512_madd52lo_epu64(chain.acc.lane[k], mk, reducer);
        chain.acc.lane[k] = _mm512_madd52hi_epu64(ahead, mk, reducer);
    }
#pragma GCC unroll 16
    for (int k = 0; k + 1 < V; ++k) {
        chain.acc.lane[k] =
            _mm512_add_epi64(chain.acc.lane[k], _mm512_alignr_epi64(reduced[k + 1], reduced[k], 1));
    }
    chain.acc.lane[V - 1] = _mm512_add_epi64(
        chain.acc.lane[V - 1], _mm512_alignr_epi64(_mm512_setzero_si512(), reduced[V - 1], 1));
}

// Every lane below 2^52: one pass moves each lane's bits above 52 to the
// next lane, which leaves lanes below 2^53; the single carries that are
// then left ripple through lanes of all ones, found at once by adding the
// masks as integers.
template <int V>
__attribute__((always_inline)) inline void settle(Accumulator<V>& acc, uint64_t* out) {
    const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kDigitMask));
    __m512i carries[V];
#pragma GCC unroll 16
    for (int k = 0; k < V; ++k) {
        carries[k] = _mm512_srli_epi64(acc.lane[k], 52);
        acc.lane[k] = _mm512_and_si512(acc.lane[k], mask);
    }
#pragma GCC unroll 16
    for (int k = V - 1; k > 0; --k) {
        acc.lane[k] =
            _mm512_add_epi64(acc.lane[k], _mm512_alignr_epi64(carries[k], carries[k - 1], 7));
    }
    acc.lane[0] =
        _mm512_add_epi64(acc.lane[0], _mm512_alignr_epi64(carries[0], _mm512_setzero_si512(), 7));
    // Eight lanes a register, up to ten registers: 80 mask bits.
    using Lanes = unsigned __int128;
    Lanes generate = 0;
    Lanes propagate = 0;
#pragma GCC unroll 16
    for (int k = 0; k < V; ++k) {
        generate |= Lanes{_mm512_cmpgt_epu64_mask(acc.lane[k], mask)} << (8 * k);
        propagate |= Lanes{_mm512_cmpeq_epu64_mask(acc.lane[k], mask)} << (8 * k);
    }
    const Lanes carried = ((generate << 1) + propagate) ^ propagate;
    const __m512i one = _mm512_set1_epi64(1);
#pragma GCC unroll 16
    for (int k = 0; k < V; ++k) {
        const auto lanes = static_cast<__mmask8>(carried >> (8 * k));
        const __m512i sum = _mm512_mask_add_epi64(acc.lane[k], lanes, acc.lane[k], one);
        _mm512_store_si512(out + 8 * k, _mm512_and_si512(sum, mask));
    }
}

template <int V>
void multiplyPairOf(const IfmaPair& pair, uint64_t* const out[2], const uint64_t* const a[2],
                    const uint64_t* const b[2]) {
    Chain<V> first;
    Chain<V> second;
    begin(first, a[0], b[0][0]);
    begin(second, a[1], b[1][0]);
    const uint64_t* m0 = pair.modulus[0];
    const uint64_t* m1 = pair.modulus[1];
    // The two chains in one loop: each waits on its own lowest digit.
    const size_t last = pair.digits - 1;
    for (size_t i = 0; i < last; ++i) {
        step(first, a[0], m0, pair.minusInverse[0], b[0][i], b[0][i + 1]);
        step(second, a[1], m1, pair.minusInverse[1], b[1][i], b[1][i + 1]);
    }
    step(first, a[0], m0, pair.minusInverse[0], b[0][last], 0);
    step(second, a[1], m1, pair.minusInverse[1], b[1][last], 0);
    // The last carry out of the dropped digit, which the lanes leave out.
    for (Chain<V>* chain : {&first, &second}) {
        chain->acc.lane[0] = _mm512_add_epi64(
            chain->acc.lane[0], _mm512_maskz_set1_epi64(1, static_cast<long long>(chain->carry)));
    }
    settle(first.acc, out[0]);
    settle(second.acc, out[1]);
}

template <int V>
void multiplyOf(const IfmaModulus& modulus, uint64_t* out, const uint64_t* a, const uint64_t* b) {
    Chain<V> chain;
    begin(chain, a, b[0]);
    const size_t last = modulus.digits - 1;
    for (size_t i = 0; i < last; ++i) {
        step(chain, a, modulus.modulus, modulus.minusInverse, b[i], b[i + 1]);
    }
    step(chain, a, modulus.modulus, modulus.minusInverse, b[last], 0);
    chain.acc.lane[0] = _mm512_add_epi64(
        chain.acc.lane[0], _mm512_maskz_set1_epi64(1, static_cast<long long>(chain.carry)));
    settle(chain.acc, out);
}

template <int V>
void selectOf(uint64_t* out, const uint64_t* table, size_t entries, unsigned index) {
    __m512i chosen[V];
#pragma GCC unroll 16
    for (int k = 0; k < V; ++k) {
        chosen[k] = _mm512_setzero_si512();
    }
    const __m512i wanted = _mm512_set1_epi64(index);
    for (size_t e = 0; e < entries; ++e) {
        const __mmask8 hit =
            _mm512_cmpeq_epu64_mask(_mm512_set1_epi64(static_cast<long long>(e)), wanted);
        const uint64_t* entry = table + e * 8 * V;
#pragma GCC unroll 16
        for (int k = 0; k < V; ++k) {
            chosen[k] = _mm512_mask_mov_epi64(chosen[k], hit, _mm512_load_si512(entry + 8 * k));
        }
    }
#pragma GCC unroll 16
    for (int k = 0; k < V; ++k) {
        _mm512_store_si512(out + 8 * k, chosen[k]);
    }
}

// f(std::integral_constant<int, V>) for the registers of digits, from two up
// to Max.
template <int Max, class F>
void withRegisters(size_t digits, F&& f) {
    switch (ifmaLanes(digits) / 8) {
        case 2:
            return f(std::integral_constant<int, 2>{});
        case 3:
            return f(std::integral_constant<int, 3>{});
        case 4:
            return f(std::integral_constant<int, 4>{});
        case 5:
            return f(std::integral_constant<int, 5>{});
    }
    if constexpr (Max > 5) {
        switch (ifmaLanes(digits) / 8) {
            case 6:
                return f(std::integral_constant<int, 6>{});
            case 7:
                return f(std::integral_constant<int, 7>{});
            case 8:
                return f(std::integral_constant<int, 8>{});
            case 9:
                return f(std::integral_constant<int, 9>{});
            default:
                return f(std::integral_constant<int, 10>{});
        }
    }
}

}  // namespace

void ifmaMultiplyPair(const IfmaPair& pair, uint64_t* const out[2], const uint64_t* const a[2],
                      const uint64_t* const b[2]) {
    withRegisters<5>(pair.digits, [&](auto registers) {
        multiplyPairOf<decltype(registers)::value>(pair, out, a, b);
    });
}

void ifmaSelectPair(const IfmaPair& pair, uint64_t* const out[2], const uint64_t* const table[2],
                    size_t entries, const unsigned index[2]) {
    withRegisters<5>(pair.digits, [&](auto registers) {
        selectOf<decltype(registers)::value>(out[0], table[0], entries, index[0]);
        selectOf<decltype(registers)::value>(out[1], table[1], entries, index[1]);
    });
}

void ifmaMultiply(const IfmaModulus& modulus, uint64_t* out, const uint64_t* a, const uint64_t* b) {
    withRegisters<10>(modulus.digits, [&](auto registers) {
        multiplyOf<decltype(registers)::value>(modulus, out, a, b);
    });
}

void ifmaSelect(size_t digits, uint64_t* out, const uint64_t* table, size_t entries,
                unsigned index) {
    withRegisters<10>(digits, [&](auto registers) {
        selectOf<decltype(registers)::value>(out, table, entries, index);
    });
}

}  // namespace icrypto::detail
