#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Fixed 256-bit unsigned integers for the GOST R 34.10 arithmetic: four
// 64-bit limbs, least significant first. Everything here runs in time that
// depends only on the sizes, never on the values, unless its name says
// otherwise, so that secret scalars can pass through it.
namespace icrypto {

using u128 = unsigned __int128;

struct UInt256 {
    uint64_t limb[4] = {0, 0, 0, 0};

    static UInt256 fromBigEndian(std::span<const uint8_t, 32> bytes);
    // Eight 32-bit words, most significant first (the curve-record layout).
    static UInt256 fromWords(const uint32_t words[8]);
    static UInt256 fromU64(uint64_t value);

    void toBigEndian(std::span<uint8_t, 32> bytes) const;
    void toWords(uint32_t words[8]) const;

    bool operator==(const UInt256& other) const = default;
};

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
inline uint64_t add(UInt256& out, const UInt256& a, const UInt256& b) {
    u128 carry = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        carry += u128{a.limb[i]} + b.limb[i];
        out.limb[i] = static_cast<uint64_t>(carry);
        carry >>= 64;
    }
    return static_cast<uint64_t>(carry);
}

// out = a - b; returns the borrow out.
inline uint64_t sub(UInt256& out, const UInt256& a, const UInt256& b) {
    uint64_t borrow = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        u128 difference = u128{a.limb[i]} - b.limb[i] - borrow;
        out.limb[i] = static_cast<uint64_t>(difference);
        borrow = static_cast<uint64_t>(difference >> 64) & 1;
    }
    return borrow;
}

// out = mask ? a : b (mask all ones or zero).
inline void select(UInt256& out, uint64_t mask, const UInt256& a, const UInt256& b) {
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        out.limb[i] = (a.limb[i] & mask) | (b.limb[i] & ~mask);
    }
}

// All ones when a == b, else zero.
inline uint64_t equalMask(const UInt256& a, const UInt256& b) {
    uint64_t difference = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        difference |= a.limb[i] ^ b.limb[i];
    }
    return maskIfZero(difference);
}

// All ones when a is zero.
inline uint64_t zeroMask(const UInt256& a) {
    return maskIfZero(a.limb[0] | a.limb[1] | a.limb[2] | a.limb[3]);
}

// All ones when a < b.
inline uint64_t lessMask(const UInt256& a, const UInt256& b) {
    UInt256 unused;
    return maskFromBit(sub(unused, a, b));
}

// Variable-time helpers for public values.
int compareVartime(const UInt256& a, const UInt256& b);
bool isZeroVartime(const UInt256& a);
unsigned bitLength(const UInt256& a);
bool testBit(const UInt256& a, unsigned bit);
UInt256 shiftRight1(const UInt256& a);

}  // namespace icrypto
