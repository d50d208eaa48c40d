#include "pki/crypto/mod_context.h"

#include "pki/crypto/secure_wipe.h"

#include <stdexcept>

namespace icrypto {

template <std::size_t N>
BasicModContext<N>::BasicModContext(const Number& modulus) : modulus_(modulus) {
    if ((modulus.limb[0] & 1) == 0 || compareVartime(modulus, Number::fromU64(1)) <= 0) {
        throw std::invalid_argument("modulus must be odd and above 1");
    }
    // Newton's iteration doubles the correct low bits each step: 3 → 96.
    uint64_t inverse = modulus.limb[0];
    for (int i = 0; i < 5; ++i) {
        inverse *= 2 - modulus.limb[0] * inverse;
    }
    montgomeryFactor_ = 0 - inverse;
    ::icrypto::sub(exponentForInverse_, modulus, Number::fromU64(2));

    bool belowPowerOfTwo = modulus.limb[0] >= 0xFFFFFFFF00000000;
    for (std::size_t i = 1; i < N; ++i) {
        belowPowerOfTwo = belowPowerOfTwo && modulus.limb[i] == ~uint64_t{0};
    }
    if (belowPowerOfTwo) {
        form_ = ReductionForm::BelowPowerOfTwo;
        foldConstant_ = 0 - modulus.limb[0];
        one_ = Number::fromU64(1);
        two_ = Number::fromU64(2);
        rSquared_ = one_;
        return;
    }

    // R mod m and R^2 mod m by doubling 1, which needs no division.
    Number value = Number::fromU64(1);
    for (std::size_t i = 0; i < 128 * N; ++i) {
        value = add(value, value);
        if (i == 64 * N - 1) {
            one_ = value;
        }
    }
    rSquared_ = value;
    two_ = add(one_, one_);
}

template <std::size_t N>
UInt<N> BasicModContext<N>::inverse(const Number& a) const {
    // Fixed 4-bit windows over the public exponent m - 2: the sequence of
    // operations is the same for every a.
    Number powers[16];
    powers[0] = one_;
    for (int i = 1; i < 16; ++i) {
        powers[i] = mul(powers[i - 1], a);
    }
    Number result = one_;
    for (std::size_t window = 16 * N; window-- > 0;) {
        for (int i = 0; i < 4; ++i) {
            result = sqr(result);
        }
        unsigned nibble = (exponentForInverse_.limb[window / 16] >> (4 * (window % 16))) & 0xF;
        result = mul(result, powers[nibble]);
    }
    wipeMemory(powers, sizeof(powers));
    return result;
}

namespace {

// value / 2 mod m for odd m: (value + m) / 2 when value is odd, with the
// carry of the sum shifted back in.
template <std::size_t N>
void halveModulo(UInt<N>& value, const UInt<N>& modulus) {
    uint64_t carry = 0;
    if ((value.limb[0] & 1) != 0) {
        carry = add(value, value, modulus);
    }
    value = shiftRight1(value);
    value.limb[N - 1] |= carry << 63;
}

}  // namespace

template <std::size_t N>
UInt<N> BasicModContext<N>::inverseVartime(const Number& a) const {
    Number u = fromForm(a);
    if (isZeroVartime(u)) {
        return Number{};
    }
    Number v = modulus_;
    Number x1 = Number::fromU64(1);
    Number x2;
    const Number one = Number::fromU64(1);
    while (u != one && v != one) {
        while ((u.limb[0] & 1) == 0) {
            u = shiftRight1(u);
            halveModulo(x1, modulus_);
        }
        while ((v.limb[0] & 1) == 0) {
            v = shiftRight1(v);
            halveModulo(x2, modulus_);
        }
        if (compareVartime(u, v) >= 0) {
            ::icrypto::sub(u, u, v);
            x1 = sub(x1, x2);
        } else {
            ::icrypto::sub(v, v, u);
            x2 = sub(x2, x1);
        }
    }
    return toForm(u == one ? x1 : x2);
}

template class BasicModContext<3>;
template class BasicModContext<4>;
template class BasicModContext<6>;
template class BasicModContext<8>;
template class BasicModContext<9>;
template class BasicModContext<16>;

}  // namespace icrypto
