#include "pki/crypto/mod_context.h"

#include "pki/crypto/secure_wipe.h"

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

    if (modulus.limb[3] == ~uint64_t{0} && modulus.limb[2] == ~uint64_t{0} &&
        modulus.limb[1] == ~uint64_t{0} && modulus.limb[0] >= 0xFFFFFFFF00000000) {
        form_ = ReductionForm::BelowPowerOfTwo;
        foldConstant_ = 0 - modulus.limb[0];
        one_ = UInt256::fromU64(1);
        two_ = UInt256::fromU64(2);
        rSquared_ = one_;
        ::icrypto::sub(exponentForInverse_, modulus, two_);
        return;
    }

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
    wipeMemory(powers, sizeof(powers));
    return result;
}

}  // namespace icrypto
