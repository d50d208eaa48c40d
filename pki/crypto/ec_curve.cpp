#include "pki/crypto/ec_curve.h"

#include "pki/crypto/secure_wipe.h"

#include <algorithm>
#include <stdexcept>

namespace icrypto {

namespace {

template <std::size_t N>
void selectPoint(BasicJacobianPoint<N>& out, uint64_t mask, const BasicJacobianPoint<N>& a,
                 const BasicJacobianPoint<N>& b) {
    select(out.x, mask, a.x, b.x);
    select(out.y, mask, a.y, b.y);
    select(out.z, mask, a.z, b.z);
}

}  // namespace

template <std::size_t N>
BasicCurveContext<N>::BasicCurveContext(const Number& p, const Number& a, const Number& b)
    : field_(p), a_(field_.toForm(a)), b_(field_.toForm(b)) {
    Number minusThree = field_.negate(field_.add(field_.two(), field_.one()));
    aIsMinusThree_ = a_ == minusThree;
}

template <std::size_t N>
typename BasicCurveContext<N>::AffinePoint BasicCurveContext<N>::toForm(
    const AffinePoint& plain) const {
    return {field_.toForm(plain.x), field_.toForm(plain.y)};
}

template <std::size_t N>
typename BasicCurveContext<N>::AffinePoint BasicCurveContext<N>::fromForm(
    const AffinePoint& point) const {
    return {field_.fromForm(point.x), field_.fromForm(point.y)};
}

template <std::size_t N>
typename BasicCurveContext<N>::JacobianPoint BasicCurveContext<N>::toJacobian(
    const AffinePoint& point) const {
    if (isZeroVartime(point.x) && isZeroVartime(point.y)) {
        return {};
    }
    return {point.x, point.y, field_.one()};
}

template <std::size_t N>
bool BasicCurveContext<N>::isInfinity(const JacobianPoint& point) const {
    return isZeroVartime(point.z);
}

template <std::size_t N>
typename BasicCurveContext<N>::JacobianPoint BasicCurveContext<N>::doublePoint(
    const JacobianPoint& point) const {
    const BasicModContext<N>& f = field_;
    Number zz = f.sqr(point.z);
    Number yy = f.sqr(point.y);
    Number s = f.mul(point.x, yy);
    s = f.add(s, s);
    s = f.add(s, s);
    Number m;
    if (aIsMinusThree_) {
        // 3·(X - Z^2)·(X + Z^2)
        m = f.mul(f.sub(point.x, zz), f.add(point.x, zz));
        m = f.add(f.add(m, m), m);
    } else {
        // 3·X^2 + a·Z^4
        Number xx = f.sqr(point.x);
        m = f.add(f.add(f.add(xx, xx), xx), f.mul(a_, f.sqr(zz)));
    }
    JacobianPoint out;
    out.x = f.sub(f.sqr(m), f.add(s, s));
    Number yyyy = f.sqr(yy);
    Number eight = f.add(yyyy, yyyy);
    eight = f.add(eight, eight);
    eight = f.add(eight, eight);
    out.y = f.sub(f.mul(m, f.sub(s, out.x)), eight);
    Number yz = f.mul(point.y, point.z);
    out.z = f.add(yz, yz);
    return out;
}

template <std::size_t N>
typename BasicCurveContext<N>::JacobianPoint BasicCurveContext<N>::addMixedGeneric(
    const JacobianPoint& p, const AffinePoint& q) const {
    const BasicModContext<N>& f = field_;
    Number z1z1 = f.sqr(p.z);
    Number u2 = f.mul(q.x, z1z1);
    Number s2 = f.mul(q.y, f.mul(p.z, z1z1));
    return addFromDifferences(p, f.sub(u2, p.x), f.sub(s2, p.y));
}

template <std::size_t N>
typename BasicCurveContext<N>::JacobianPoint BasicCurveContext<N>::addFromDifferences(
    const JacobianPoint& p, const Number& h, const Number& r) const {
    const BasicModContext<N>& f = field_;
    Number hh = f.sqr(h);
    Number hhh = f.mul(h, hh);
    Number v = f.mul(p.x, hh);
    JacobianPoint out;
    out.x = f.sub(f.sub(f.sqr(r), hhh), f.add(v, v));
    out.y = f.sub(f.mul(r, f.sub(v, out.x)), f.mul(p.y, hhh));
    out.z = f.mul(p.z, h);
    return out;
}

template <std::size_t N>
typename BasicCurveContext<N>::JacobianPoint BasicCurveContext<N>::addMixed(const JacobianPoint& p,
                                                                            const AffinePoint& q,
                                                                            bool negate) const {
    if (isZeroVartime(q.x) && isZeroVartime(q.y)) {
        return p;
    }
    AffinePoint addend{q.x, negate ? field_.negate(q.y) : q.y};
    if (isInfinity(p)) {
        return {addend.x, addend.y, field_.one()};
    }
    const BasicModContext<N>& f = field_;
    Number z1z1 = f.sqr(p.z);
    Number h = f.sub(f.mul(addend.x, z1z1), p.x);
    Number r = f.sub(f.mul(addend.y, f.mul(p.z, z1z1)), p.y);
    if (isZeroVartime(h)) {
        return isZeroVartime(r) ? doublePoint(p) : JacobianPoint{};
    }
    return addFromDifferences(p, h, r);
}

template <std::size_t N>
typename BasicCurveContext<N>::AffinePoint BasicCurveContext<N>::toAffine(
    const JacobianPoint& point) const {
    const BasicModContext<N>& f = field_;
    Number zInverse = f.inverse(point.z);
    Number zInverse2 = f.sqr(zInverse);
    AffinePoint out{f.mul(point.x, zInverse2), f.mul(point.y, f.mul(zInverse2, zInverse))};
    wipeMemory(&zInverse, sizeof(zInverse));
    return out;
}

template <std::size_t N>
void BasicCurveContext<N>::toAffineBatch(std::span<const JacobianPoint> points,
                                         std::span<AffinePoint> out) const {
    if (points.empty()) {
        return;
    }
    const BasicModContext<N>& f = field_;
    // Only public points are batched (tables of the base point and of
    // public keys), so the inversion may take variable time.
    std::vector<Number> zInverses = inverseZsVartime(f, points);
    for (std::size_t i = 0; i < points.size(); ++i) {
        Number zInverse2 = f.sqr(zInverses[i]);
        out[i] = {f.mul(points[i].x, zInverse2),
                  f.mul(points[i].y, f.mul(zInverse2, zInverses[i]))};
    }
}

template <std::size_t N>
bool BasicCurveContext<N>::isOnCurve(const AffinePoint& point) const {
    const BasicModContext<N>& f = field_;
    Number right = f.mul(f.add(f.sqr(point.x), a_), point.x);
    right = f.add(right, b_);
    return f.sqr(point.y) == right;
}

template <std::size_t N>
typename BasicCurveContext<N>::OddMultiples BasicCurveContext<N>::precompute(
    const AffinePoint& point) const {
    std::array<JacobianPoint, 8> multiples;
    multiples[0] = toJacobian(point);
    const JacobianPoint doubled = doublePoint(multiples[0]);
    AffinePoint twice;
    toAffineBatch(std::span(&doubled, 1), std::span(&twice, 1));
    for (int i = 1; i < 8; ++i) {
        multiples[i] = addMixed(multiples[i - 1], twice, false);
    }
    OddMultiples table;
    toAffineBatch(multiples, table);
    return table;
}

template <std::size_t N>
BasicWnafDigits<N> ecWnaf(const UInt<N>& scalar, int width) {
    const int modulus = 1 << width;
    // One extra limb: adding back a negative digit may carry past 64N bits.
    uint64_t k[N + 1];
    for (std::size_t i = 0; i < N; ++i) {
        k[i] = scalar.limb[i];
    }
    k[N] = 0;
    auto nonzero = [&k] {
        uint64_t bits = 0;
        for (std::size_t i = 0; i <= N; ++i) {
            bits |= k[i];
        }
        return bits != 0;
    };
    BasicWnafDigits<N> out;
    int position = 0;
    auto shiftRight = [&k](unsigned shift) {
        for (std::size_t i = 0; i <= N; ++i) {
            k[i] = (k[i] >> shift) | (i < N ? k[i + 1] << (64 - shift) : 0);
        }
    };
    while (nonzero()) {
        // A run of zero bits (at least width - 1 after each digit) leaves
        // zero digits, already in place: skip it in one shift.
        if ((k[0] & 1) == 0) {
            const unsigned zeros = k[0] == 0 ? 63 : std::min(63, __builtin_ctzll(k[0]));
            position += static_cast<int>(zeros);
            shiftRight(zeros);
            continue;
        }
        int digit = static_cast<int>(k[0] & static_cast<uint64_t>(modulus - 1));
        if (digit > modulus / 2) {
            digit -= modulus;
        }
        // k -= digit
        if (digit > 0) {
            k[0] -= static_cast<uint64_t>(digit);
        } else {
            u128 carry = u128{k[0]} + static_cast<uint64_t>(-digit);
            k[0] = static_cast<uint64_t>(carry);
            for (std::size_t i = 1; i <= N && (carry >> 64) != 0; ++i) {
                carry = u128{k[i]} + 1;
                k[i] = static_cast<uint64_t>(carry);
            }
        }
        out.length = position + 1;
        out.digit[position++] = static_cast<int8_t>(digit);
        shiftRight(1);
    }
    return out;
}

template <std::size_t N>
BasicAffinePoint<N> ecMulTables(const BasicCurveContext<N>& curve,
                                const std::type_identity_t<BasicOddMultiples<N>>* firstTable,
                                const std::type_identity_t<UInt<N>>& first,
                                const std::type_identity_t<BasicOddMultiples<N>>* secondTable,
                                const std::type_identity_t<UInt<N>>& second) {
    return curve.toAffine(ecMulTablesJacobian(curve, firstTable, first, secondTable, second));
}

template <std::size_t N>
BasicJacobianPoint<N> ecMulTablesJacobian(
    const BasicCurveContext<N>& curve, const std::type_identity_t<BasicOddMultiples<N>>* firstTable,
    const std::type_identity_t<UInt<N>>& first,
    const std::type_identity_t<BasicOddMultiples<N>>* secondTable,
    const std::type_identity_t<UInt<N>>& second) {
    using Table = std::span<const BasicAffinePoint<N>>;
    return ecDualMultiply(curve, firstTable != nullptr ? Table(*firstTable) : Table(), 5, first,
                          secondTable != nullptr ? Table(*secondTable) : Table(), 5, second);
}

template <std::size_t N>
BasicJacobianPoint<N> ecDualMultiply(const BasicCurveContext<N>& curve,
                                     std::span<const BasicAffinePoint<N>> firstTable,
                                     int firstWidth, const std::type_identity_t<UInt<N>>& first,
                                     std::span<const BasicAffinePoint<N>> secondTable,
                                     int secondWidth, const std::type_identity_t<UInt<N>>& second) {
    BasicWnafDigits<N> firstDigits =
        firstTable.empty() ? BasicWnafDigits<N>{} : ecWnaf(first, firstWidth);
    BasicWnafDigits<N> secondDigits =
        secondTable.empty() ? BasicWnafDigits<N>{} : ecWnaf(second, secondWidth);
    int length = std::max(firstDigits.length, secondDigits.length);
    BasicJacobianPoint<N> accumulator{};
    auto addDigit = [&](std::span<const BasicAffinePoint<N>> table, int digit) {
        if (digit > 0) {
            accumulator =
                curve.addMixed(accumulator, table[static_cast<size_t>(digit - 1) / 2], false);
        } else if (digit < 0) {
            accumulator =
                curve.addMixed(accumulator, table[static_cast<size_t>(-digit - 1) / 2], true);
        }
    };
    for (int i = length - 1; i >= 0; --i) {
        accumulator = curve.doublePoint(accumulator);
        addDigit(firstTable, firstDigits.digit[i]);
        addDigit(secondTable, secondDigits.digit[i]);
    }
    return accumulator;
}

template <std::size_t N>
std::vector<BasicAffinePoint<N>> BasicCurveContext<N>::oddMultiples(const AffinePoint& point,
                                                                    std::size_t count) const {
    std::vector<JacobianPoint> multiples(count);
    multiples[0] = toJacobian(point);
    const JacobianPoint doubled = doublePoint(multiples[0]);
    AffinePoint twice;
    toAffineBatch(std::span(&doubled, 1), std::span(&twice, 1));
    for (std::size_t i = 1; i < count; ++i) {
        multiples[i] = addMixed(multiples[i - 1], twice, false);
    }
    std::vector<AffinePoint> table(count);
    toAffineBatch(multiples, table);
    return table;
}

template <std::size_t N>
BasicFixedBaseTable<N>::BasicFixedBaseTable(const CurveContext& curve, const AffinePoint& base)
    : entries_(kWindows * kEntries) {
    AffinePoint windowBase = base;
    for (int window = 0; window < kWindows; ++window) {
        // 1..15 times the window's base, then 16 times it for the next window.
        std::array<JacobianPoint, kEntries + 1> row;
        row[0] = curve.toJacobian(windowBase);
        for (int j = 1; j < kEntries; ++j) {
            row[j] = curve.addMixed(row[j - 1], windowBase, false);
        }
        row[kEntries] = curve.doublePoint(row[7]);
        std::array<AffinePoint, kEntries + 1> affine;
        curve.toAffineBatch(row, affine);
        std::copy_n(affine.begin(), kEntries, entries_.begin() + window * kEntries);
        windowBase = affine[kEntries];
    }
}

template <std::size_t N>
BasicAffinePoint<N> BasicFixedBaseTable<N>::multiply(const CurveContext& curve,
                                                     const UInt<N>& scalar) const {
    const UInt<N>& one = curve.field().one();
    JacobianPoint accumulator{};
    uint64_t accumulatorEmpty = ~uint64_t{0};
    for (int window = 0; window < kWindows; ++window) {
        uint64_t digit = (scalar.limb[window / 16] >> (4 * (window % 16))) & 0xF;
        AffinePoint entry{};
        const AffinePoint* row = &entries_[window * kEntries];
        for (int j = 0; j < kEntries; ++j) {
            uint64_t mask = maskIfZero(digit ^ static_cast<uint64_t>(j + 1));
            for (std::size_t i = 0; i < N; ++i) {
                entry.x.limb[i] |= row[j].x.limb[i] & mask;
                entry.y.limb[i] |= row[j].y.limb[i] & mask;
            }
        }
        JacobianPoint sum = curve.addMixedGeneric(accumulator, entry);
        JacobianPoint fresh{entry.x, entry.y, one};
        JacobianPoint added;
        selectPoint(added, accumulatorEmpty, fresh, sum);
        uint64_t digitZero = maskIfZero(digit);
        selectPoint(accumulator, digitZero, accumulator, added);
        accumulatorEmpty &= digitZero;
        wipeMemory(&entry, sizeof(entry));
        wipeMemory(&sum, sizeof(sum));
        wipeMemory(&fresh, sizeof(fresh));
        wipeMemory(&added, sizeof(added));
        wipeMemory(&digit, sizeof(digit));
    }
    AffinePoint result = curve.toAffine(accumulator);
    wipeMemory(&accumulator, sizeof(accumulator));
    return result;
}

#define ICRYPTO_DEFINE_CURVE(n)                                                                 \
    template class BasicCurveContext<n>;                                                        \
    template class BasicFixedBaseTable<n>;                                                      \
    template BasicWnafDigits<n> ecWnaf(const UInt<n>&, int);                                    \
    template BasicJacobianPoint<n> ecDualMultiply(                                              \
        const BasicCurveContext<n>&, std::span<const BasicAffinePoint<n>>, int, const UInt<n>&, \
        std::span<const BasicAffinePoint<n>>, int, const UInt<n>&);                             \
    template BasicAffinePoint<n> ecMulTables(const BasicCurveContext<n>&,                       \
                                             const BasicOddMultiples<n>*, const UInt<n>&,       \
                                             const BasicOddMultiples<n>*, const UInt<n>&);      \
    template BasicJacobianPoint<n> ecMulTablesJacobian(                                         \
        const BasicCurveContext<n>&, const BasicOddMultiples<n>*, const UInt<n>&,               \
        const BasicOddMultiples<n>*, const UInt<n>&);
ICRYPTO_CURVE_WIDTHS(ICRYPTO_DEFINE_CURVE)
#undef ICRYPTO_DEFINE_CURVE

}  // namespace icrypto
