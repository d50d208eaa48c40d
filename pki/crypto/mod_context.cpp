#include "pki/crypto/mod_context.h"

#include "pki/crypto/secure_wipe.h"

#include <algorithm>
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

// Trailing zero bits of a non-zero value.
template <std::size_t N>
unsigned trailingZeros(const UInt<N>& value) {
    for (std::size_t i = 0; i < N; ++i) {
        if (value.limb[i] != 0) {
            return static_cast<unsigned>(64 * i + __builtin_ctzll(value.limb[i]));
        }
    }
    return 64 * N;
}

// value >> shift for 0 < shift < 64, the bits of top entering the top limb.
template <std::size_t N>
void shiftRightSmall(UInt<N>& value, unsigned shift, uint64_t top = 0) {
    for (std::size_t i = 0; i < N; ++i) {
        uint64_t next = i + 1 < N ? value.limb[i + 1] : top;
        value.limb[i] = (value.limb[i] >> shift) | (next << (64 - shift));
    }
}

// value << shift for 0 < shift < 64, where the result fits.
template <std::size_t N>
void shiftLeftSmall(UInt<N>& value, unsigned shift) {
    for (std::size_t i = N; i-- > 1;) {
        value.limb[i] = (value.limb[i] << shift) | (value.limb[i - 1] >> (64 - shift));
    }
    value.limb[0] <<= shift;
}

// value / 2^shift mod m for odd m and value below m: value + k·m with
// k = -value·m^-1 mod 2^shift is a multiple of 2^shift below 2^shift·2m.
template <std::size_t N>
void dividePowerOfTwo(UInt<N>& value, unsigned shift, const UInt<N>& modulus,
                      uint64_t minusInverse) {
    while (shift > 0) {
        const unsigned step = shift < 63 ? shift : 63;
        const uint64_t k = (value.limb[0] * minusInverse) & ((uint64_t{1} << step) - 1);
        uint64_t carry = 0;
        for (std::size_t i = 0; i < N; ++i) {
            u128 accumulator = u128{k} * modulus.limb[i] + value.limb[i] + carry;
            value.limb[i] = static_cast<uint64_t>(accumulator);
            carry = static_cast<uint64_t>(accumulator >> 64);
        }
        shiftRightSmall(value, step, carry);
        if (compareVartime(value, modulus) >= 0) {
            sub(value, value, modulus);
        }
        shift -= step;
    }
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
    unsigned doublings = 0;
    // Invariants: x1·a = u·2^k and x2·a = -v·2^k (mod m), and u·x2 + v·x1 = m,
    // so x1 and x2 never pass m. Halving u doubles x2 instead of dividing
    // x1 by two modulo m: the loop only adds and shifts, and the one
    // division by 2^k happens at the end.
    auto stripTwos = [&doublings](Number& odd, Number& other) {
        const unsigned zeros = trailingZeros(odd);
        for (unsigned done = 0; done < zeros; done += 63) {
            const unsigned step = std::min(63u, zeros - done);
            shiftRightSmall(odd, step);
            shiftLeftSmall(other, step);
        }
        doublings += zeros;
    };
    stripTwos(u, x2);
    for (;;) {
        const int order = compareVartime(u, v);
        if (order == 0) {
            break;
        }
        if (order > 0) {
            ::icrypto::sub(u, u, v);
            ::icrypto::add(x1, x1, x2);
            stripTwos(u, x2);
        } else {
            ::icrypto::sub(v, v, u);
            ::icrypto::add(x2, x2, x1);
            stripTwos(v, x1);
        }
    }
    if (u != Number::fromU64(1)) {
        return Number{};  // not invertible: m shares a factor with a
    }
    dividePowerOfTwo(x1, doublings, modulus_, montgomeryFactor_);
    return toForm(x1);
}

template class BasicModContext<3>;
template class BasicModContext<4>;
template class BasicModContext<6>;
template class BasicModContext<8>;
template class BasicModContext<9>;
template class BasicModContext<16>;

}  // namespace icrypto
