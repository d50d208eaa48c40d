#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#if defined(__x86_64__) && defined(__GNUC__)
#include <x86intrin.h>
#endif

// Fixed-width unsigned integers for the curve and discrete-logarithm
// arithmetic: N 64-bit limbs, least significant first (UInt256 is the
// four-limb case the 256-bit curves use). Everything here runs in time that
// depends only on the sizes, never on the values, unless its name says
// otherwise, so that secret scalars can pass through it.
namespace icrypto {

using u128 = unsigned __int128;

template <std::size_t N>
struct UInt {
    static constexpr std::size_t kLimbs = N;
    static constexpr std::size_t kBytes = 8 * N;
    static constexpr std::size_t kWords = 2 * N;

    uint64_t limb[N] = {};

    static UInt fromBigEndian(std::span<const uint8_t, kBytes> bytes) {
        UInt value;
        for (std::size_t i = 0; i < kBytes; ++i) {
            value.limb[N - 1 - i / 8] |= uint64_t{bytes[i]} << (8 * (7 - i % 8));
        }
        return value;
    }
    // 2N 32-bit words, most significant first (the curve-record layout).
    static UInt fromWords(const uint32_t* words) {
        UInt value;
        for (std::size_t i = 0; i < N; ++i) {
            value.limb[N - 1 - i] = (uint64_t{words[2 * i]} << 32) | words[2 * i + 1];
        }
        return value;
    }
    static UInt fromU64(uint64_t value) {
        UInt result;
        result.limb[0] = value;
        return result;
    }

    void toBigEndian(std::span<uint8_t, kBytes> bytes) const {
        for (std::size_t i = 0; i < kBytes; ++i) {
            bytes[i] = static_cast<uint8_t>(limb[N - 1 - i / 8] >> (8 * (7 - i % 8)));
        }
    }
    void toWords(uint32_t* words) const {
        for (std::size_t i = 0; i < N; ++i) {
            words[2 * i] = static_cast<uint32_t>(limb[N - 1 - i] >> 32);
            words[2 * i + 1] = static_cast<uint32_t>(limb[N - 1 - i]);
        }
    }

    bool operator==(const UInt& other) const = default;
};

using UInt256 = UInt<4>;
using UInt512 = UInt<8>;

// Keeps the optimiser from seeing through masks built from secret bits.
inline uint64_t valueBarrier(uint64_t value) {
    __asm__("" : "+r"(value));
    return value;
}

// All ones when value is zero, else zero.
inline uint64_t maskIfZero(uint64_t value) {
    return valueBarrier(((value | (0 - value)) >> 63) - 1);
}

// All ones when the bit is 1 (bit must be 0 or 1).
inline uint64_t maskFromBit(uint64_t bit) {
    return valueBarrier(0 - bit);
}

// out = a + b; returns the carry out.
template <std::size_t N>
inline uint64_t add(UInt<N>& out, const UInt<N>& a, const UInt<N>& b) {
#if defined(__x86_64__) && defined(__GNUC__)
    // The intrinsics keep the carry in the flag: one adc per limb.
    unsigned char carryFlag = 0;
#pragma GCC unroll 18
    for (std::size_t i = 0; i < N; ++i) {
        unsigned long long sum;
        carryFlag = _addcarry_u64(carryFlag, a.limb[i], b.limb[i], &sum);
        out.limb[i] = sum;
    }
    return carryFlag;
#else
    u128 carry = 0;
#pragma GCC unroll 18
    for (std::size_t i = 0; i < N; ++i) {
        carry += u128{a.limb[i]} + b.limb[i];
        out.limb[i] = static_cast<uint64_t>(carry);
        carry >>= 64;
    }
    return static_cast<uint64_t>(carry);
#endif
}

// out = a - b; returns the borrow out.
template <std::size_t N>
inline uint64_t sub(UInt<N>& out, const UInt<N>& a, const UInt<N>& b) {
#if defined(__x86_64__) && defined(__GNUC__)
    unsigned char borrowFlag = 0;
#pragma GCC unroll 18
    for (std::size_t i = 0; i < N; ++i) {
        unsigned long long difference;
        borrowFlag = _subborrow_u64(borrowFlag, a.limb[i], b.limb[i], &difference);
        out.limb[i] = difference;
    }
    return borrowFlag;
#else
    uint64_t borrow = 0;
#pragma GCC unroll 18
    for (std::size_t i = 0; i < N; ++i) {
        u128 difference = u128{a.limb[i]} - b.limb[i] - borrow;
        out.limb[i] = static_cast<uint64_t>(difference);
        borrow = static_cast<uint64_t>(difference >> 64) & 1;
    }
    return borrow;
#endif
}

// out = mask ? a : b (mask all ones or zero).
template <std::size_t N>
inline void select(UInt<N>& out, uint64_t mask, const UInt<N>& a, const UInt<N>& b) {
#pragma GCC unroll 18
    for (std::size_t i = 0; i < N; ++i) {
        out.limb[i] = (a.limb[i] & mask) | (b.limb[i] & ~mask);
    }
}

// All ones when a is zero.
template <std::size_t N>
inline uint64_t zeroMask(const UInt<N>& a) {
    uint64_t bits = 0;
#pragma GCC unroll 18
    for (std::size_t i = 0; i < N; ++i) {
        bits |= a.limb[i];
    }
    return maskIfZero(bits);
}

// All ones when a < b.
template <std::size_t N>
inline uint64_t lessMask(const UInt<N>& a, const UInt<N>& b) {
    UInt<N> unused;
    return maskFromBit(sub(unused, a, b));
}

// Variable-time helpers for public values.
template <std::size_t N>
int compareVartime(const UInt<N>& a, const UInt<N>& b) {
    for (std::size_t i = N; i-- > 0;) {
        if (a.limb[i] != b.limb[i]) {
            return a.limb[i] < b.limb[i] ? -1 : 1;
        }
    }
    return 0;
}

template <std::size_t N>
bool isZeroVartime(const UInt<N>& a) {
    for (std::size_t i = 0; i < N; ++i) {
        if (a.limb[i] != 0) {
            return false;
        }
    }
    return true;
}

template <std::size_t N>
unsigned bitLength(const UInt<N>& a) {
    for (std::size_t i = N; i-- > 0;) {
        if (a.limb[i] != 0) {
            return static_cast<unsigned>(64 * i + 64 - __builtin_clzll(a.limb[i]));
        }
    }
    return 0;
}

template <std::size_t N>
bool testBit(const UInt<N>& a, unsigned bit) {
    return bit < 64 * N && ((a.limb[bit / 64] >> (bit % 64)) & 1) != 0;
}

template <std::size_t N>
UInt<N> shiftRight1(const UInt<N>& a) {
    UInt<N> out;
    for (std::size_t i = 0; i < N; ++i) {
        out.limb[i] = (a.limb[i] >> 1) | (i + 1 < N ? a.limb[i + 1] << 63 : 0);
    }
    return out;
}

// A number from hexadecimal digits (upper case), most significant first; a
// text of fewer than 16N digits gives leading zeros. For built-in constants.
template <std::size_t N>
constexpr UInt<N> uintFromHex(std::string_view hex) {
    UInt<N> value;
    for (std::size_t i = 0; i < hex.size() && i < 16 * N; ++i) {
        char c = hex[hex.size() - 1 - i];
        uint64_t digit =
            c <= '9' ? static_cast<uint64_t>(c - '0') : static_cast<uint64_t>(c - 'A' + 10);
        value.limb[i / 16] |= digit << (4 * (i % 16));
    }
    return value;
}

// The low limbs of a wider number, or a narrower one zero-extended.
template <std::size_t To, std::size_t From>
UInt<To> resize(const UInt<From>& value) {
    UInt<To> out;
    for (std::size_t i = 0; i < To && i < From; ++i) {
        out.limb[i] = value.limb[i];
    }
    return out;
}

}  // namespace icrypto
