#include "pki/crypto/ec_curve.h"

#include "pki/crypto/secure_wipe.h"

#include <algorithm>
#include <stdexcept>

namespace icrypto {

namespace {

void selectPoint(JacobianPoint& out, uint64_t mask, const JacobianPoint& a,
                 const JacobianPoint& b) {
    select(out.x, mask, a.x, b.x);
    select(out.y, mask, a.y, b.y);
    select(out.z, mask, a.z, b.z);
}

}  // namespace

CurveContext::CurveContext(const UInt256& p, const UInt256& a, const UInt256& b)
    : field_(p), a_(field_.toForm(a)), b_(field_.toForm(b)) {
    UInt256 minusThree = field_.negate(field_.add(field_.two(), field_.one()));
    aIsMinusThree_ = a_ == minusThree;
}

AffinePoint CurveContext::toForm(const AffinePoint& plain) const {
    return {field_.toForm(plain.x), field_.toForm(plain.y)};
}

AffinePoint CurveContext::fromForm(const AffinePoint& point) const {
    return {field_.fromForm(point.x), field_.fromForm(point.y)};
}

JacobianPoint CurveContext::toJacobian(const AffinePoint& point) const {
    if (isZeroVartime(point.x) && isZeroVartime(point.y)) {
        return {};
    }
    return {point.x, point.y, field_.one()};
}

bool CurveContext::isInfinity(const JacobianPoint& point) const {
    return isZeroVartime(point.z);
}

JacobianPoint CurveContext::doublePoint(const JacobianPoint& point) const {
    const ModContext& f = field_;
    UInt256 zz = f.sqr(point.z);
    UInt256 yy = f.sqr(point.y);
    UInt256 s = f.mul(point.x, yy);
    s = f.add(s, s);
    s = f.add(s, s);
    UInt256 m;
    if (aIsMinusThree_) {
        // 3·(X - Z^2)·(X + Z^2)
        m = f.mul(f.sub(point.x, zz), f.add(point.x, zz));
        m = f.add(f.add(m, m), m);
    } else {
        // 3·X^2 + a·Z^4
        UInt256 xx = f.sqr(point.x);
        m = f.add(f.add(f.add(xx, xx), xx), f.mul(a_, f.sqr(zz)));
    }
    JacobianPoint out;
    out.x = f.sub(f.sqr(m), f.add(s, s));
    UInt256 yyyy = f.sqr(yy);
    UInt256 eight = f.add(yyyy, yyyy);
    eight = f.add(eight, eight);
    eight = f.add(eight, eight);
    out.y = f.sub(f.mul(m, f.sub(s, out.x)), eight);
    UInt256 yz = f.mul(point.y, point.z);
    out.z = f.add(yz, yz);
    return out;
}

JacobianPoint CurveContext::addMixedGeneric(const JacobianPoint& p, const AffinePoint& q) const {
    const ModContext& f = field_;
    UInt256 z1z1 = f.sqr(p.z);
    UInt256 u2 = f.mul(q.x, z1z1);
    UInt256 s2 = f.mul(q.y, f.mul(p.z, z1z1));
    UInt256 h = f.sub(u2, p.x);
    UInt256 r = f.sub(s2, p.y);
    UInt256 hh = f.sqr(h);
    UInt256 hhh = f.mul(h, hh);
    UInt256 v = f.mul(p.x, hh);
    JacobianPoint out;
    out.x = f.sub(f.sub(f.sqr(r), hhh), f.add(v, v));
    out.y = f.sub(f.mul(r, f.sub(v, out.x)), f.mul(p.y, hhh));
    out.z = f.mul(p.z, h);
    return out;
}

JacobianPoint CurveContext::addMixed(const JacobianPoint& p, const AffinePoint& q,
                                     bool negate) const {
    if (isZeroVartime(q.x) && isZeroVartime(q.y)) {
        return p;
    }
    AffinePoint addend{q.x, negate ? field_.negate(q.y) : q.y};
    if (isInfinity(p)) {
        return {addend.x, addend.y, field_.one()};
    }
    const ModContext& f = field_;
    UInt256 z1z1 = f.sqr(p.z);
    UInt256 h = f.sub(f.mul(addend.x, z1z1), p.x);
    UInt256 r = f.sub(f.mul(addend.y, f.mul(p.z, z1z1)), p.y);
    if (isZeroVartime(h)) {
        return isZeroVartime(r) ? doublePoint(p) : JacobianPoint{};
    }
    return addMixedGeneric(p, addend);
}

AffinePoint CurveContext::toAffine(const JacobianPoint& point) const {
    const ModContext& f = field_;
    UInt256 zInverse = f.inverse(point.z);
    UInt256 zInverse2 = f.sqr(zInverse);
    AffinePoint out{f.mul(point.x, zInverse2), f.mul(point.y, f.mul(zInverse2, zInverse))};
    wipeMemory(&zInverse, sizeof(zInverse));
    return out;
}

void CurveContext::toAffineBatch(std::span<const JacobianPoint> points,
                                 std::span<AffinePoint> out) const {
    if (points.empty()) {
        return;
    }
    const ModContext& f = field_;
    std::vector<UInt256> prefix(points.size());
    prefix[0] = points[0].z;
    for (std::size_t i = 1; i < points.size(); ++i) {
        prefix[i] = f.mul(prefix[i - 1], points[i].z);
    }
    UInt256 inverse = f.inverse(prefix.back());
    for (std::size_t i = points.size(); i-- > 0;) {
        UInt256 zInverse = i == 0 ? inverse : f.mul(inverse, prefix[i - 1]);
        inverse = f.mul(inverse, points[i].z);
        UInt256 zInverse2 = f.sqr(zInverse);
        out[i] = {f.mul(points[i].x, zInverse2), f.mul(points[i].y, f.mul(zInverse2, zInverse))};
    }
}

bool CurveContext::isOnCurve(const AffinePoint& point) const {
    const ModContext& f = field_;
    UInt256 right = f.mul(f.add(f.sqr(point.x), a_), point.x);
    right = f.add(right, b_);
    return f.sqr(point.y) == right;
}

OddMultiples CurveContext::precompute(const AffinePoint& point) const {
    std::array<JacobianPoint, 8> multiples;
    multiples[0] = toJacobian(point);
    AffinePoint twice = toAffine(doublePoint(multiples[0]));
    for (int i = 1; i < 8; ++i) {
        multiples[i] = addMixed(multiples[i - 1], twice, false);
    }
    OddMultiples table;
    toAffineBatch(multiples, table);
    return table;
}

WnafDigits ecWnaf(const UInt256& scalar) {
    // One extra limb: adding back a negative digit may carry past 256 bits.
    uint64_t k[5] = {scalar.limb[0], scalar.limb[1], scalar.limb[2], scalar.limb[3], 0};
    WnafDigits out;
    int position = 0;
    while ((k[0] | k[1] | k[2] | k[3] | k[4]) != 0) {
        int digit = 0;
        if ((k[0] & 1) != 0) {
            digit = static_cast<int>(k[0] & 31);
            if (digit > 15) {
                digit -= 32;
            }
            // k -= digit
            if (digit > 0) {
                k[0] -= static_cast<uint64_t>(digit);
            } else {
                u128 carry = u128{k[0]} + static_cast<uint64_t>(-digit);
                k[0] = static_cast<uint64_t>(carry);
                for (int i = 1; i < 5 && (carry >> 64) != 0; ++i) {
                    carry = u128{k[i]} + 1;
                    k[i] = static_cast<uint64_t>(carry);
                }
            }
            out.length = position + 1;
        }
        out.digit[position++] = static_cast<int8_t>(digit);
        for (int i = 0; i < 5; ++i) {
            k[i] = (k[i] >> 1) | (i < 4 ? k[i + 1] << 63 : 0);
        }
    }
    return out;
}

AffinePoint ecMulTables(const CurveContext& curve, const OddMultiples* firstTable,
                        const UInt256& first, const OddMultiples* secondTable,
                        const UInt256& second) {
    return curve.toAffine(ecMulTablesJacobian(curve, firstTable, first, secondTable, second));
}

JacobianPoint ecMulTablesJacobian(const CurveContext& curve, const OddMultiples* firstTable,
                                  const UInt256& first, const OddMultiples* secondTable,
                                  const UInt256& second) {
    WnafDigits firstDigits = firstTable != nullptr ? ecWnaf(first) : WnafDigits{};
    WnafDigits secondDigits = secondTable != nullptr ? ecWnaf(second) : WnafDigits{};
    int length = std::max(firstDigits.length, secondDigits.length);
    JacobianPoint accumulator{};
    auto addDigit = [&](const OddMultiples& table, int digit) {
        if (digit > 0) {
            accumulator = curve.addMixed(accumulator, table[(digit - 1) / 2], false);
        } else if (digit < 0) {
            accumulator = curve.addMixed(accumulator, table[(-digit - 1) / 2], true);
        }
    };
    for (int i = length - 1; i >= 0; --i) {
        accumulator = curve.doublePoint(accumulator);
        if (firstTable != nullptr) {
            addDigit(*firstTable, firstDigits.digit[i]);
        }
        if (secondTable != nullptr) {
            addDigit(*secondTable, secondDigits.digit[i]);
        }
    }
    return accumulator;
}

FixedBaseTable::FixedBaseTable(const CurveContext& curve, const AffinePoint& base)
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

AffinePoint FixedBaseTable::multiply(const CurveContext& curve, const UInt256& scalar) const {
    const UInt256& one = curve.field().one();
    JacobianPoint accumulator{};
    uint64_t accumulatorEmpty = ~uint64_t{0};
    for (int window = 0; window < kWindows; ++window) {
        uint64_t digit = (scalar.limb[window / 16] >> (4 * (window % 16))) & 0xF;
        AffinePoint entry{};
        const AffinePoint* row = &entries_[window * kEntries];
        for (int j = 0; j < kEntries; ++j) {
            uint64_t mask = maskIfZero(digit ^ static_cast<uint64_t>(j + 1));
            for (int i = 0; i < 4; ++i) {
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

}  // namespace icrypto
