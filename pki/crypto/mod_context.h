#pragma once

#include "pki/crypto/mulx_rows.h"
#include "pki/crypto/uint256.h"

#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace icrypto {

// How products are reduced: a modulus m = 2^(64N) - c with c below 2^32
// folds the high half in (2^(64N) = c mod m) and keeps values plain; every
// other modulus works in Montgomery form with R = 2^(64N).
enum class ReductionForm { BelowPowerOfTwo, Montgomery };

// Arithmetic modulo one odd modulus of up to 64N bits. Values handed to
// add, sub, mul, sqr and inverse are in the context's form and below the
// modulus (mul also takes one factor of any size below R); every operation
// runs in time independent of the values, so that private keys and nonces
// can go through it.
template <std::size_t N>
class BasicModContext {
public:
    using Number = UInt<N>;

    BasicModContext() = default;
    // The modulus must be odd and above 1.
    explicit BasicModContext(const Number& modulus);

    const Number& modulus() const { return modulus_; }
    ReductionForm form() const { return form_; }
    // c of m = 2^(64N) - c in the folding form, else 0.
    uint64_t foldConstant() const { return foldConstant_; }
    // One and two in the context's form.
    const Number& one() const { return one_; }
    const Number& two() const { return two_; }

    Number add(const Number& a, const Number& b) const;
    Number sub(const Number& a, const Number& b) const;
    Number negate(const Number& a) const;
    Number mul(const Number& a, const Number& b) const;
    Number sqr(const Number& a) const;
    // a^(m-2): the inverse when the modulus is prime; 0 gives 0.
    Number inverse(const Number& a) const;
    // The same by the binary extended Euclidean algorithm, in time that
    // depends on a: for public values only (verification, public points);
    // zero when a has no inverse.
    Number inverseVartime(const Number& a) const;

    // Into the context's form; any value of N limbs is accepted and reduced.
    Number toForm(const Number& plain) const { return mul(plain, rSquared_); }
    Number fromForm(const Number& value) const { return mul(value, Number::fromU64(1)); }
    // plain mod m for any value of N limbs, in plain representation.
    Number reduce(const Number& plain) const { return mul(plain, one_); }

private:
    // 2N limbs (destroyed) → value mod m in the context's form.
    Number reduceWide(uint64_t wide[2 * N]) const;

    Number modulus_;
    ReductionForm form_ = ReductionForm::Montgomery;
    uint64_t foldConstant_ = 0;
    Number one_;
    Number two_;
    Number rSquared_;
    Number exponentForInverse_;
    uint64_t montgomeryFactor_ = 0;  // -m^-1 mod 2^64
};

using ModContext = BasicModContext<4>;

template <std::size_t N>
__attribute__((always_inline)) inline UInt<N> BasicModContext<N>::add(const Number& a,
                                                                      const Number& b) const {
    Number sum;
    Number reduced;
    uint64_t carry = ::icrypto::add(sum, a, b);
    uint64_t borrow = ::icrypto::sub(reduced, sum, modulus_);
    // The sum exceeds m when it carried out of N limbs or m fits under it.
    uint64_t useReduced = maskFromBit(carry) | ~maskFromBit(borrow);
    Number out;
    select(out, useReduced, reduced, sum);
    return out;
}

template <std::size_t N>
__attribute__((always_inline)) inline UInt<N> BasicModContext<N>::sub(const Number& a,
                                                                      const Number& b) const {
    Number difference;
    uint64_t borrow = ::icrypto::sub(difference, a, b);
    Number correction;
    select(correction, maskFromBit(borrow), modulus_, Number{});
    Number out;
    ::icrypto::add(out, difference, correction);
    return out;
}

template <std::size_t N>
__attribute__((always_inline)) inline UInt<N> BasicModContext<N>::negate(const Number& a) const {
    return sub(Number{}, a);
}

namespace detail {

#if defined(__x86_64__) && defined(__GNUC__)
// mulx with the two carry chains of adcx and adox runs a row of a product
// in about half the time of plain mul/adc; CPUs without them take the
// portable loops. Read once at start-up: code that runs before then takes
// the portable loops too, which give the same results.
// Asked of cpuid itself: clang 14's __builtin_cpu_supports knows no "adx".
inline const bool kCpuHasMulxAdx = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    constexpr unsigned kBmi2 = 1u << 8, kAdx = 1u << 19;
    return (ebx & kBmi2) != 0 && (ebx & kAdx) != 0;
}();

// Products and squares by mulx rows for the widths the curves use most.
template <std::size_t N>
constexpr bool kMulxWidth = N == 4 || N == 6 || N == 8;
#endif

// a·b as 2N limbs, least significant first.
template <std::size_t N>
inline void multiplyWide(const UInt<N>& a, const UInt<N>& b, uint64_t out[2 * N]) {
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (kMulxWidth<N>) {
        if (kCpuHasMulxAdx) {
#pragma GCC unroll 18
            for (std::size_t i = 0; i < 2 * N; ++i) {
                out[i] = 0;
            }
#pragma GCC unroll 18
            for (std::size_t i = 0; i < N; ++i) {
                mulxRow<N>(b.limb[i], a.limb, out + i);
            }
            return;
        }
    }
#endif
#pragma GCC unroll 18
    for (std::size_t i = 0; i < 2 * N; ++i) {
        out[i] = 0;
    }
#pragma GCC unroll 18
    for (std::size_t i = 0; i < N; ++i) {
        uint64_t carry = 0;
#pragma GCC unroll 18
        for (std::size_t j = 0; j < N; ++j) {
            u128 accumulator = u128{a.limb[j]} * b.limb[i] + out[i + j] + carry;
            out[i + j] = static_cast<uint64_t>(accumulator);
            carry = static_cast<uint64_t>(accumulator >> 64);
        }
        out[i + N] = carry;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Row i of the cross products: a[i]·a[i+1..N-1] at limb 2i + 1.
template <std::size_t N, std::size_t... I>
inline void mulxCrossRows(const uint64_t* x, uint64_t* cross, std::index_sequence<I...>) {
    (mulxRow<N - 1 - I>(x[I], x + I + 1, cross + 2 * I + 1), ...);
}
#endif

// cross (2N limbs, zeroed) = the sum of a[i]·a[j] for i < j.
template <std::size_t N>
inline void crossProducts(const uint64_t* x, uint64_t cross[2 * N]) {
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (kMulxWidth<N>) {
        if (kCpuHasMulxAdx) {
            mulxCrossRows<N>(x, cross, std::make_index_sequence<N - 1>());
            return;
        }
    }
#endif
#pragma GCC unroll 18
    for (std::size_t i = 0; i + 1 < N; ++i) {
        uint64_t carry = 0;
#pragma GCC unroll 18
        for (std::size_t j = i + 1; j < N; ++j) {
            u128 accumulator = u128{x[i]} * x[j] + cross[i + j] + carry;
            cross[i + j] = static_cast<uint64_t>(accumulator);
            carry = static_cast<uint64_t>(accumulator >> 64);
        }
        cross[i + N] = carry;
    }
}

// a^2 as 2N limbs: the cross products once, doubled, plus the squares.
template <std::size_t N>
inline void squareWide(const UInt<N>& a, uint64_t out[2 * N]) {
    const uint64_t* x = a.limb;
    uint64_t cross[2 * N] = {};
    crossProducts<N>(x, cross);
#if defined(__x86_64__) && defined(__GNUC__)
    // One add-with-carry chain through all 2N limbs.
    unsigned char carryFlag = 0;
#pragma GCC unroll 18
    for (std::size_t i = 0; i < N; ++i) {
        u128 square = u128{x[i]} * x[i];
        uint64_t doubledLow = cross[2 * i] << 1 | (i > 0 ? cross[2 * i - 1] >> 63 : 0);
        uint64_t doubledHigh = cross[2 * i + 1] << 1 | cross[2 * i] >> 63;
        unsigned long long low;
        unsigned long long high;
        carryFlag = _addcarry_u64(carryFlag, doubledLow, static_cast<uint64_t>(square), &low);
        carryFlag =
            _addcarry_u64(carryFlag, doubledHigh, static_cast<uint64_t>(square >> 64), &high);
        out[2 * i] = low;
        out[2 * i + 1] = high;
    }
#else
    uint64_t carry = 0;
#pragma GCC unroll 18
    for (std::size_t i = 0; i < N; ++i) {
        u128 square = u128{x[i]} * x[i];
        uint64_t doubledLow = cross[2 * i] << 1 | (i > 0 ? cross[2 * i - 1] >> 63 : 0);
        uint64_t doubledHigh = cross[2 * i + 1] << 1 | cross[2 * i] >> 63;
        u128 low = u128{doubledLow} + static_cast<uint64_t>(square) + carry;
        u128 high = u128{doubledHigh} + static_cast<uint64_t>(square >> 64) +
                    static_cast<uint64_t>(low >> 64);
        out[2 * i] = static_cast<uint64_t>(low);
        out[2 * i + 1] = static_cast<uint64_t>(high);
        carry = static_cast<uint64_t>(high >> 64);
    }
#endif
}

// value = low half + c·high half of t, the carry limb returned.
template <std::size_t N>
inline uint64_t foldHighHalf(const uint64_t t[2 * N], uint64_t c, UInt<N>& value) {
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (kMulxWidth<N>) {
        if (kCpuHasMulxAdx) {
            uint64_t r[N + 1];
#pragma GCC unroll 18
            for (std::size_t i = 0; i < N; ++i) {
                r[i] = t[i];
            }
            r[N] = 0;
            mulxRow<N>(c, t + N, r);
#pragma GCC unroll 18
            for (std::size_t i = 0; i < N; ++i) {
                value.limb[i] = r[i];
            }
            return r[N];
        }
    }
#endif
    uint64_t carry = 0;
#pragma GCC unroll 18
    for (std::size_t i = 0; i < N; ++i) {
        u128 accumulator = u128{t[N + i]} * c + t[i] + carry;
        value.limb[i] = static_cast<uint64_t>(accumulator);
        carry = static_cast<uint64_t>(accumulator >> 64);
    }
    return carry;
}

}  // namespace detail

template <std::size_t N>
__attribute__((always_inline)) inline UInt<N> BasicModContext<N>::reduceWide(
    uint64_t t[2 * N]) const {
    const uint64_t* m = modulus_.limb;
    Number value;
    uint64_t top;
    if (form_ == ReductionForm::BelowPowerOfTwo) {
        // 2^(64N) = c (mod m): fold the high half in, then once more for a
        // last carry, which leaves a value below 2^(64N) < 2m.
        const uint64_t c = foldConstant_;
        uint64_t carry = detail::foldHighHalf<N>(t, c, value);
        u128 accumulator = u128{carry} * c + value.limb[0];
        value.limb[0] = static_cast<uint64_t>(accumulator);
        carry = static_cast<uint64_t>(accumulator >> 64);
#pragma GCC unroll 18
        for (std::size_t i = 1; i < N; ++i) {
            accumulator = u128{value.limb[i]} + carry;
            value.limb[i] = static_cast<uint64_t>(accumulator);
            carry = static_cast<uint64_t>(accumulator >> 64);
        }
        // A wrap leaves a value below c^2, so adding c cannot wrap again.
        ::icrypto::add(value, value, Number::fromU64(c & maskFromBit(carry)));
        top = 0;
    } else {
        // Montgomery reduction: add multiples of m that clear the low half.
        uint64_t extra = 0;
#pragma GCC unroll 18
        for (std::size_t i = 0; i < N; ++i) {
            uint64_t factor = t[i] * montgomeryFactor_;
            uint64_t carry = 0;
#pragma GCC unroll 18
            for (std::size_t j = 0; j < N; ++j) {
                u128 accumulator = u128{factor} * m[j] + t[i + j] + carry;
                t[i + j] = static_cast<uint64_t>(accumulator);
                carry = static_cast<uint64_t>(accumulator >> 64);
            }
            u128 accumulator = u128{t[i + N]} + carry + extra;
            t[i + N] = static_cast<uint64_t>(accumulator);
            extra = static_cast<uint64_t>(accumulator >> 64);
        }
#pragma GCC unroll 18
        for (std::size_t i = 0; i < N; ++i) {
            value.limb[i] = t[N + i];
        }
        top = extra;
    }
    // The value is below 2m: one conditional subtraction.
    Number reduced;
    uint64_t borrow = ::icrypto::sub(reduced, value, modulus_);
    Number out;
    select(out, maskFromBit(top) | ~maskFromBit(borrow), reduced, value);
    return out;
}

template <std::size_t N>
inline UInt<N> BasicModContext<N>::mul(const Number& a, const Number& b) const {
    uint64_t wide[2 * N];
    detail::multiplyWide(a, b, wide);
    return reduceWide(wide);
}

template <std::size_t N>
inline UInt<N> BasicModContext<N>::sqr(const Number& a) const {
    uint64_t wide[2 * N];
    detail::squareWide(a, wide);
    return reduceWide(wide);
}

// The constructor and the inversions are instantiated in mod_context.cpp
// for 3, 4, 6, 8, 9 and 16 limbs; the inline operations wherever they are
// used, so that the compiler can fold them into the point formulas.

}  // namespace icrypto
