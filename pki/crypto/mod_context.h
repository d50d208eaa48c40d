#pragma once

#include "pki/crypto/uint256.h"

namespace icrypto {

// Arithmetic modulo one odd 256-bit modulus in Montgomery form (R = 2^256).
// Values handed to add, sub, mul, sqr and inverse are in the context's form
// and below the modulus; every operation runs in time independent of the
// values, so that private keys and nonces can go through it.
class ModContext {
public:
    ModContext() = default;
    // The modulus must be odd and above 1.
    explicit ModContext(const UInt256& modulus);

    const UInt256& modulus() const { return modulus_; }
    // One and two in the context's form (R mod m, 2R mod m).
    const UInt256& one() const { return one_; }
    const UInt256& two() const { return two_; }

    UInt256 add(const UInt256& a, const UInt256& b) const;
    UInt256 sub(const UInt256& a, const UInt256& b) const;
    UInt256 negate(const UInt256& a) const;
    UInt256 mul(const UInt256& a, const UInt256& b) const;
    UInt256 sqr(const UInt256& a) const { return mul(a, a); }
    // a^(m-2): the inverse when the modulus is prime; 0 gives 0.
    UInt256 inverse(const UInt256& a) const;

    // Into the context's form; any 256-bit value is accepted and reduced.
    UInt256 toForm(const UInt256& plain) const { return mul(plain, rSquared_); }
    UInt256 fromForm(const UInt256& value) const { return mul(value, UInt256::fromU64(1)); }
    // plain mod m for any 256-bit value, in plain representation.
    UInt256 reduce(const UInt256& plain) const { return mul(plain, one_); }

private:
    UInt256 modulus_;
    UInt256 one_;
    UInt256 two_;
    UInt256 rSquared_;
    UInt256 exponentForInverse_;
    uint64_t montgomeryFactor_ = 0;  // -m^-1 mod 2^64
};

}  // namespace icrypto
