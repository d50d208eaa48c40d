#include "pki/crypto/mod_context.h"

#include <stdexcept>

namespace icrypto {

ModContext::ModContext(const UInt256& modulus) : modulus_(modulus) {
    if ((modulus.limb[0] & 1) == 0 || compareVartime(modulus, UInt256::fromU64(1)) <= 0) {
        throw std::invalid_argument("modulus must be odd and above 1");
    }
    // Newton's iteration doubles the correct low bits each step: 3 → 96.
    uint64_t inverse = modulus.limb[0];
    for (int i = 0; i < 5; ++i) {
        inverse *= 2 - modulus.limb[0] * inverse;
    }
    montgomeryFactor_ = 0 - inverse;

    // R mod m and R^2 mod m by doubling 1, which needs no division.
    UInt256 value = UInt256::fromU64(1);
    for (int i = 0; i < 512; ++i) {
        value = add(value, value);
        if (i == 255) {
            one_ = value;
        }
    }
    rSquared_ = value;
    two_ = add(one_, one_);
    ::icrypto::sub(exponentForInverse_, modulus, UInt256::fromU64(2));
}

UInt256 ModContext::add(const UInt256& a, const UInt256& b) const {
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

UInt256 ModContext::sub(const UInt256& a, const UInt256& b) const {
    UInt256 difference;
    uint64_t borrow = ::icrypto::sub(difference, a, b);
    UInt256 correction;
    select(correction, maskFromBit(borrow), modulus_, UInt256{});
    UInt256 out;
    ::icrypto::add(out, difference, correction);
    return out;
}

UInt256 ModContext::negate(const UInt256& a) const {
    return sub(UInt256{}, a);
}

UInt256 ModContext::mul(const UInt256& a, const UInt256& b) const {
    // Coarsely integrated operand scanning: one row of a·b[i], then one
    // word of reduction, keeping the running value below 2m.
    const uint64_t* m = modulus_.limb;
    uint64_t t[6] = {0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < 4; ++j) {
            u128 accumulator = u128{a.limb[j]} * b.limb[i] + t[j] + carry;
            t[j] = static_cast<uint64_t>(accumulator);
            carry = static_cast<uint64_t>(accumulator >> 64);
        }
        u128 top = u128{t[4]} + carry;
        t[4] = static_cast<uint64_t>(top);
        t[5] = static_cast<uint64_t>(top >> 64);

        uint64_t factor = t[0] * montgomeryFactor_;
        u128 accumulator = u128{factor} * m[0] + t[0];
        carry = static_cast<uint64_t>(accumulator >> 64);
        for (int j = 1; j < 4; ++j) {
            accumulator = u128{factor} * m[j] + t[j] + carry;
            t[j - 1] = static_cast<uint64_t>(accumulator);
            carry = static_cast<uint64_t>(accumulator >> 64);
        }
        top = u128{t[4]} + carry;
        t[3] = static_cast<uint64_t>(top);
        t[4] = t[5] + static_cast<uint64_t>(top >> 64);
    }
    UInt256 value;
    for (int i = 0; i < 4; ++i) {
        value.limb[i] = t[i];
    }
    UInt256 reduced;
    uint64_t borrow = ::icrypto::sub(reduced, value, modulus_);
    UInt256 out;
    select(out, maskFromBit(t[4]) | ~maskFromBit(borrow), reduced, value);
    return out;
}

UInt256 ModContext::inverse(const UInt256& a) const {
    // Fixed 4-bit windows over the public exponent m - 2: the sequence of
    // operations is the same for every a.
    UInt256 powers[16];
    powers[0] = one_;
    for (int i = 1; i < 16; ++i) {
        powers[i] = mul(powers[i - 1], a);
    }
    UInt256 result = one_;
    for (int window = 63; window >= 0; --window) {
        for (int i = 0; i < 4; ++i) {
            result = sqr(result);
        }
        unsigned nibble = (exponentForInverse_.limb[window / 16] >> (4 * (window % 16))) & 0xF;
        result = mul(result, powers[nibble]);
    }
    secureWipe(powers, sizeof(powers));
    return result;
}

}  // namespace icrypto
