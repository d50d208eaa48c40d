#include "pki/crypto/p256.h"

#include <x86intrin.h>

#include <algorithm>
#include <array>

namespace icrypto {

namespace {

using Element = UInt<4>;
using Affine = BasicAffinePoint<4>;
using Jacobian = BasicJacobianPoint<4>;

constexpr Element kPrime{{0xFFFFFFFFFFFFFFFF, 0x00000000FFFFFFFF, 0, 0xFFFFFFFF00000001}};
// The top limb of p, which is also 2^64 - 2^32 + 1: the product m·p of a
// reduction step is -m + m·2^96 + m·kTopLimb·2^192.
constexpr uint64_t kTopLimb = 0xFFFFFFFF00000001;

// value + carry·2^256, below 2p, reduced below p: one subtraction at most.
__attribute__((always_inline)) inline Element belowPrime(const Element& value, uint64_t carry) {
    Element reduced;
    const uint64_t borrow = sub(reduced, value, kPrime);
    Element out;
    select(out, maskFromBit(carry | (borrow ^ 1)), reduced, value);
    return out;
}

// (t / 2^256) mod p for t below p·2^256, eight limbs (destroyed).
__attribute__((always_inline)) inline Element reduce(uint64_t t[8]) {
    unsigned long long* limbs = reinterpret_cast<unsigned long long*>(t);
    uint64_t top = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        // m = t[i] clears limb i: -1/p mod 2^64 is 1.
        const uint64_t m = t[i];
        const u128 product = u128{m} * kTopLimb;
        unsigned char carry = _addcarry_u64(0, t[i + 1], m << 32, &limbs[i + 1]);
        carry = _addcarry_u64(carry, t[i + 2], m >> 32, &limbs[i + 2]);
        carry = _addcarry_u64(carry, t[i + 3], static_cast<uint64_t>(product), &limbs[i + 3]);
        carry = _addcarry_u64(carry, t[i + 4], static_cast<uint64_t>(product >> 64), &limbs[i + 4]);
#pragma GCC unroll 4
        for (int j = i + 5; j < 8; ++j) {
            carry = _addcarry_u64(carry, t[j], 0, &limbs[j]);
        }
        top += carry;
    }
    return belowPrime(Element{{t[4], t[5], t[6], t[7]}}, top);
}

// The product in registers: the compiler keeps the eight limbs and their
// carries out of memory, which the reduction then reads in place.
__attribute__((always_inline)) inline Element mul(const Element& a, const Element& b) {
    uint64_t t[8];
    u128 sum = u128{a.limb[0]} * b.limb[0];
    t[0] = static_cast<uint64_t>(sum);
    uint64_t carry = static_cast<uint64_t>(sum >> 64);
#pragma GCC unroll 4
    for (int j = 1; j < 4; ++j) {
        sum = u128{a.limb[j]} * b.limb[0] + carry;
        t[j] = static_cast<uint64_t>(sum);
        carry = static_cast<uint64_t>(sum >> 64);
    }
    t[4] = carry;
#pragma GCC unroll 4
    for (int i = 1; i < 4; ++i) {
        carry = 0;
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            sum = u128{a.limb[j]} * b.limb[i] + t[i + j] + carry;
            t[i + j] = static_cast<uint64_t>(sum);
            carry = static_cast<uint64_t>(sum >> 64);
        }
        t[i + 4] = carry;
    }
    return reduce(t);
}

// The cross products once, doubled, plus the squares: 10 products of 16.
__attribute__((always_inline)) inline Element sqr(const Element& a) {
    const uint64_t* x = a.limb;
    uint64_t t[8] = {};
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
        uint64_t carry = 0;
#pragma GCC unroll 3
        for (int j = i + 1; j < 4; ++j) {
            const u128 sum = u128{x[i]} * x[j] + t[i + j] + carry;
            t[i + j] = static_cast<uint64_t>(sum);
            carry = static_cast<uint64_t>(sum >> 64);
        }
        t[i + 4] = carry;
    }
    unsigned long long* limbs = reinterpret_cast<unsigned long long*>(t);
    t[7] = t[6] >> 63;
#pragma GCC unroll 6
    for (int i = 6; i > 1; --i) {
        t[i] = t[i] << 1 | t[i - 1] >> 63;
    }
    t[1] <<= 1;
    unsigned char carry = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const u128 square = u128{x[i]} * x[i];
        carry = _addcarry_u64(carry, t[2 * i], static_cast<uint64_t>(square), &limbs[2 * i]);
        carry = _addcarry_u64(carry, t[2 * i + 1], static_cast<uint64_t>(square >> 64),
                              &limbs[2 * i + 1]);
    }
    return reduce(t);
}

__attribute__((always_inline)) inline Element addMod(const Element& a, const Element& b) {
    Element sum;
    const uint64_t carry = add(sum, a, b);
    return belowPrime(sum, carry);
}

__attribute__((always_inline)) inline Element subMod(const Element& a, const Element& b) {
    Element difference;
    const uint64_t borrow = sub(difference, a, b);
    Element corrected;
    add(corrected, difference, kPrime);
    Element out;
    select(out, maskFromBit(borrow), corrected, difference);
    return out;
}

// 1 in the Montgomery form: 2^256 - p.
Element montgomeryOne() {
    Element one;
    sub(one, Element{}, kPrime);
    return one;
}

bool isInfinity(const Jacobian& point) {
    return isZeroVartime(point.z);
}

// a / 2: a + p first when a is odd.
__attribute__((always_inline)) inline Element halve(const Element& a) {
    Element addend;
    select(addend, maskFromBit(a.limb[0] & 1), kPrime, Element{});
    Element sum;
    const uint64_t carry = add(sum, a, addend);
    Element out;
    for (int i = 0; i < 3; ++i) {
        out.limb[i] = sum.limb[i] >> 1 | sum.limb[i + 1] << 63;
    }
    out.limb[3] = sum.limb[3] >> 1 | carry << 63;
    return out;
}

// a = -3, with Z3 = 2YZ and the powers of 2Y: 4M + 4S and fewer of the
// small steps, which cost a fifth of a product each.
Jacobian doublePoint(const Jacobian& point) {
    const Element twoY = addMod(point.y, point.y);
    const Element zz = sqr(point.z);
    const Element fourYY = sqr(twoY);
    // 3·(X - Z^2)·(X + Z^2)
    const Element product = mul(subMod(point.x, zz), addMod(point.x, zz));
    const Element m = addMod(addMod(product, product), product);
    // 4·X·Y^2
    const Element s = mul(point.x, fourYY);
    Jacobian out;
    out.z = mul(twoY, point.z);
    out.x = subMod(sqr(m), addMod(s, s));
    // 8·Y^4 = (4·Y^2)^2 / 2
    out.y = subMod(mul(m, subMod(s, out.x)), halve(sqr(fourYY)));
    return out;
}

// point ± q, every case handled: 8M + 3S in the usual one.
Jacobian addMixed(const Jacobian& point, const Affine& q, bool negate) {
    const Element qy = negate ? subMod(Element{}, q.y) : q.y;
    if (isInfinity(point)) {
        return Jacobian{q.x, qy, montgomeryOne()};
    }
    const Element zz = sqr(point.z);
    const Element h = subMod(mul(q.x, zz), point.x);
    const Element r = subMod(mul(qy, mul(point.z, zz)), point.y);
    if (isZeroVartime(h)) {
        return isZeroVartime(r) ? doublePoint(point) : Jacobian{};
    }
    const Element hh = sqr(h);
    const Element hhh = mul(h, hh);
    const Element v = mul(point.x, hh);
    Jacobian out;
    out.x = subMod(subMod(sqr(r), hhh), addMod(v, v));
    out.y = subMod(mul(r, subMod(v, out.x)), mul(point.y, hhh));
    out.z = mul(point.z, h);
    return out;
}

// p + q, every case handled: 12M + 4S in the usual one.
Jacobian addPoints(const Jacobian& p, const Jacobian& q) {
    if (isInfinity(p)) {
        return q;
    }
    if (isInfinity(q)) {
        return p;
    }
    const Element pzz = sqr(p.z);
    const Element qzz = sqr(q.z);
    const Element u1 = mul(p.x, qzz);
    const Element s1 = mul(p.y, mul(q.z, qzz));
    const Element h = subMod(mul(q.x, pzz), u1);
    const Element r = subMod(mul(q.y, mul(p.z, pzz)), s1);
    if (isZeroVartime(h)) {
        return isZeroVartime(r) ? doublePoint(p) : Jacobian{};
    }
    const Element hh = sqr(h);
    const Element hhh = mul(h, hh);
    const Element v = mul(u1, hh);
    Jacobian out;
    out.x = subMod(subMod(sqr(r), hhh), addMod(v, v));
    out.y = subMod(mul(r, subMod(v, out.x)), mul(s1, hhh));
    out.z = mul(mul(p.z, q.z), h);
    return out;
}

}  // namespace

std::optional<BasicOddMultiples<4>> p256OddMultiples(const BasicModContext<4>& field,
                                                     const Affine& point) {
    // Full additions of 2P cost less than the inversion that would make 2P
    // affine for mixed ones; one inversion then serves the whole table.
    std::array<Jacobian, 8> multiples;
    multiples[0] = Jacobian{point.x, point.y, montgomeryOne()};
    const Jacobian doubled = doublePoint(multiples[0]);
    for (std::size_t i = 1; i < multiples.size(); ++i) {
        multiples[i] = addPoints(multiples[i - 1], doubled);
    }
    std::array<Element, 8> products;
    products[0] = multiples[0].z;
    for (std::size_t i = 1; i < multiples.size(); ++i) {
        products[i] = mul(products[i - 1], multiples[i].z);
    }
    if (isZeroVartime(products.back())) {
        return std::nullopt;
    }
    Element inverse = field.inverseVartime(products.back());
    BasicOddMultiples<4> table;
    for (std::size_t i = multiples.size(); i-- > 0;) {
        const Element zInverse = i == 0 ? inverse : mul(inverse, products[i - 1]);
        inverse = mul(inverse, multiples[i].z);
        const Element zz = sqr(zInverse);
        table[i] = Affine{mul(multiples[i].x, zz), mul(multiples[i].y, mul(zz, zInverse))};
    }
    return table;
}

bool isP256Field(const BasicModContext<4>& field) {
    return field.form() == ReductionForm::Montgomery && field.modulus() == kPrime;
}

Jacobian p256DualMultiply(std::span<const Affine> firstTable, int firstWidth, const Element& first,
                          std::span<const Affine> secondTable, int secondWidth,
                          const Element& second) {
    const BasicWnafDigits<4> firstDigits =
        firstTable.empty() ? BasicWnafDigits<4>{} : ecWnaf(first, firstWidth);
    const BasicWnafDigits<4> secondDigits =
        secondTable.empty() ? BasicWnafDigits<4>{} : ecWnaf(second, secondWidth);
    Jacobian accumulator{};
    auto addDigit = [&accumulator](std::span<const Affine> table, int digit) {
        if (digit != 0) {
            const int magnitude = digit > 0 ? digit : -digit;
            accumulator =
                addMixed(accumulator, table[static_cast<size_t>(magnitude - 1) / 2], digit < 0);
        }
    };
    for (int i = std::max(firstDigits.length, secondDigits.length) - 1; i >= 0; --i) {
        if (!isInfinity(accumulator)) {
            accumulator = doublePoint(accumulator);
        }
        addDigit(firstTable, firstDigits.digit[i]);
        addDigit(secondTable, secondDigits.digit[i]);
    }
    return accumulator;
}

}  // namespace icrypto
