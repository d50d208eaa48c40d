#pragma once

#include "pki/crypto/uint256.h"

namespace icrypto {

// How products are reduced: a modulus m = 2^256 - c with c below 2^32 folds
// the high half in (2^256 = c mod m) and keeps values plain; every other
// modulus works in Montgomery form with R = 2^256.
enum class ReductionForm { BelowPowerOfTwo, Montgomery };

// Arithmetic modulo one odd 256-bit modulus. Values handed to add, sub,
// mul, sqr and inverse are in the context's form and below the modulus;
// every operation runs in time independent of the values, so that private
// keys and nonces can go through it.
class ModContext {
public:
    ModContext() = default;
    // The modulus must be odd and above 1.
    explicit ModContext(const UInt256& modulus);

    const UInt256& modulus() const { return modulus_; }
    ReductionForm form() const { return form_; }
    // c of m = 2^256 - c in the folding form, else 0.
    uint64_t foldConstant() const { return foldConstant_; }
    // One and two in the context's form.
    const UInt256& one() const { return one_; }
    const UInt256& two() const { return two_; }

    UInt256 add(const UInt256& a, const UInt256& b) const;
    UInt256 sub(const UInt256& a, const UInt256& b) const;
    UInt256 negate(const UInt256& a) const;
    UInt256 mul(const UInt256& a, const UInt256& b) const;
    UInt256 sqr(const UInt256& a) const;
    // a^(m-2): the inverse when the modulus is prime; 0 gives 0.
    UInt256 inverse(const UInt256& a) const;

    // Into the context's form; any 256-bit value is accepted and reduced.
    UInt256 toForm(const UInt256& plain) const { return mul(plain, rSquared_); }
    UInt256 fromForm(const UInt256& value) const { return mul(value, UInt256::fromU64(1)); }
    // plain mod m for any 256-bit value, in plain representation.
    UInt256 reduce(const UInt256& plain) const { return mul(plain, one_); }

private:
    // Eight words (destroyed) → value mod m in the context's form.
    UInt256 reduceWide(uint64_t wide[8]) const;

    UInt256 modulus_;
    ReductionForm form_ = ReductionForm::Montgomery;
    uint64_t foldConstant_ = 0;
    UInt256 one_;
    UInt256 two_;
    UInt256 rSquared_;
    UInt256 exponentForInverse_;
    uint64_t montgomeryFactor_ = 0;  // -m^-1 mod 2^64
};

inline UInt256 ModContext::add(const UInt256& a, const UInt256& b) const {
    UInt256 sum;
    UInt256 reduced;
    uint64_t carry = ::icrypto::add(sum, a, b);
    uint64_t borrow = ::icrypto::sub(reduced, sum, modulus_);
    // The sum exceeds m when it carried out of 256 bits or m fits under it.
    uint64_t useReduced = maskFromBit(carry) | ~maskFromBit(borrow);
    UInt256 out;
    select(out, useReduced, reduced, sum);
    return out;
}

inline UInt256 ModContext::sub(const UInt256& a, const UInt256& b) const {
    UInt256 difference;
    uint64_t borrow = ::icrypto::sub(difference, a, b);
    UInt256 correction;
    select(correction, maskFromBit(borrow), modulus_, UInt256{});
    UInt256 out;
    ::icrypto::add(out, difference, correction);
    return out;
}

inline UInt256 ModContext::negate(const UInt256& a) const {
    return sub(UInt256{}, a);
}

namespace detail {

// a·b as eight words, least significant first.
inline void multiplyWide(const UInt256& a, const UInt256& b, uint64_t out[8]) {
#pragma GCC unroll 4
    for (int i = 0; i < 8; ++i) {
        out[i] = 0;
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        uint64_t carry = 0;
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            u128 accumulator = u128{a.limb[j]} * b.limb[i] + out[i + j] + carry;
            out[i + j] = static_cast<uint64_t>(accumulator);
            carry = static_cast<uint64_t>(accumulator >> 64);
        }
        out[i + 4] = carry;
    }
}

// a^2 as eight words: the cross products once, doubled, plus the squares.
inline void squareWide(const UInt256& a, uint64_t out[8]) {
    const uint64_t* x = a.limb;
    uint64_t cross[8] = {0, 0, 0, 0, 0, 0, 0, 0};
#pragma GCC unroll 4
    for (int i = 0; i < 3; ++i) {
        uint64_t carry = 0;
#pragma GCC unroll 4
        for (int j = i + 1; j < 4; ++j) {
            u128 accumulator = u128{x[i]} * x[j] + cross[i + j] + carry;
            cross[i + j] = static_cast<uint64_t>(accumulator);
            carry = static_cast<uint64_t>(accumulator >> 64);
        }
        cross[i + 4] = carry;
    }
    uint64_t carry = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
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
}

}  // namespace detail

__attribute__((always_inline)) inline UInt256 ModContext::reduceWide(uint64_t t[8]) const {
    const uint64_t* m = modulus_.limb;
    UInt256 value;
    uint64_t top;
    if (form_ == ReductionForm::BelowPowerOfTwo) {
        // 2^256 = c (mod m): fold the high half in twice, then once more
        // for a last carry, which leaves a value below 2^256 < 2m.
        const uint64_t c = foldConstant_;
        uint64_t carry = 0;
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            u128 accumulator = u128{t[4 + i]} * c + t[i] + carry;
            value.limb[i] = static_cast<uint64_t>(accumulator);
            carry = static_cast<uint64_t>(accumulator >> 64);
        }
        u128 accumulator = u128{carry} * c + value.limb[0];
        value.limb[0] = static_cast<uint64_t>(accumulator);
        carry = static_cast<uint64_t>(accumulator >> 64);
#pragma GCC unroll 4
        for (int i = 1; i < 4; ++i) {
            accumulator = u128{value.limb[i]} + carry;
            value.limb[i] = static_cast<uint64_t>(accumulator);
            carry = static_cast<uint64_t>(accumulator >> 64);
        }
        // A wrap leaves a value below c^2, so adding c cannot wrap again.
        ::icrypto::add(value, value, UInt256::fromU64(c & maskFromBit(carry)));
        top = 0;
    } else {
        // Montgomery reduction: add multiples of m that clear the low half.
        uint64_t extra = 0;
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            uint64_t factor = t[i] * montgomeryFactor_;
            uint64_t carry = 0;
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                u128 accumulator = u128{factor} * m[j] + t[i + j] + carry;
                t[i + j] = static_cast<uint64_t>(accumulator);
                carry = static_cast<uint64_t>(accumulator >> 64);
            }
            u128 accumulator = u128{t[i + 4]} + carry + extra;
            t[i + 4] = static_cast<uint64_t>(accumulator);
            extra = static_cast<uint64_t>(accumulator >> 64);
        }
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            value.limb[i] = t[4 + i];
        }
        top = extra;
    }
    // The value is below 2m: one conditional subtraction.
    UInt256 reduced;
    uint64_t borrow = ::icrypto::sub(reduced, value, modulus_);
    UInt256 out;
    select(out, maskFromBit(top) | ~maskFromBit(borrow), reduced, value);
    return out;
}

inline UInt256 ModContext::mul(const UInt256& a, const UInt256& b) const {
    uint64_t wide[8];
    detail::multiplyWide(a, b, wide);
    return reduceWide(wide);
}

inline UInt256 ModContext::sqr(const UInt256& a) const {
    uint64_t wide[8];
    detail::squareWide(a, wide);
    return reduceWide(wide);
}

}  // namespace icrypto
