#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "pki/crypto/mod_context.h"
#include "pki/crypto/uint256.h"

// Elliptic-curve arithmetic on y^2 = x^3 + a·x + b over a prime field of
// up to 64N bits (N = 4 for the 256-bit curves, 8 for the 512-bit GOST
// curves, 3, 6 and 9 for P-192, P-384 and P-521). Coordinates are kept in
// the field context's form.
namespace icrypto {

// (0, 0) stands for the point at infinity.
template <std::size_t N>
struct BasicAffinePoint {
    UInt<N> x;
    UInt<N> y;

    bool operator==(const BasicAffinePoint& other) const = default;
};

// (X/Z^2, Y/Z^3); Z = 0 is the point at infinity.
template <std::size_t N>
struct BasicJacobianPoint {
    UInt<N> x;
    UInt<N> y;
    UInt<N> z;
};

// Signed width-5 digits, least significant first.
template <std::size_t N>
struct BasicWnafDigits {
    std::array<int8_t, 64 * N + 1> digit{};
    int length = 0;  // one past the highest nonzero digit
};

// Odd multiples 1P, 3P, ..., 15P of a point, affine.
template <std::size_t N>
using BasicOddMultiples = std::array<BasicAffinePoint<N>, 8>;

template <std::size_t N>
class BasicCurveContext {
public:
    using Number = UInt<N>;
    using AffinePoint = BasicAffinePoint<N>;
    using JacobianPoint = BasicJacobianPoint<N>;
    using OddMultiples = BasicOddMultiples<N>;

    BasicCurveContext() = default;
    // Plain values, each below p.
    BasicCurveContext(const Number& p, const Number& a, const Number& b);

    const BasicModContext<N>& field() const { return field_; }

    AffinePoint toForm(const AffinePoint& plain) const;
    AffinePoint fromForm(const AffinePoint& point) const;
    JacobianPoint toJacobian(const AffinePoint& point) const;
    bool isInfinity(const JacobianPoint& point) const;

    // Constant time; the point at infinity doubles to itself.
    JacobianPoint doublePoint(const JacobianPoint& point) const;
    // Constant time, but only right when p is neither infinity nor ±q and q
    // is not infinity; callers that can meet those cases select around them.
    JacobianPoint addMixedGeneric(const JacobianPoint& p, const AffinePoint& q) const;
    // Every case handled (infinity on either side, equal and opposite
    // points); subtracts q when negate is set. Variable time.
    JacobianPoint addMixed(const JacobianPoint& p, const AffinePoint& q, bool negate) const;

    // Constant time; infinity becomes (0, 0).
    AffinePoint toAffine(const JacobianPoint& point) const;
    // One inversion for the whole run (points may not be infinity). Variable
    // time: for public points only (tables of base points and public keys).
    void toAffineBatch(std::span<const JacobianPoint> points, std::span<AffinePoint> out) const;

    bool isOnCurve(const AffinePoint& point) const;
    // For public points only, as toAffineBatch.
    OddMultiples precompute(const AffinePoint& point) const;
    // P, 3P, ..., (2·count - 1)P, affine.
    std::vector<AffinePoint> oddMultiples(const AffinePoint& point, std::size_t count) const;

private:
    // p + q from h = x(q)·Z^2 - X and r = y(q)·Z^3 - Y (mixed addition).
    JacobianPoint addFromDifferences(const JacobianPoint& p, const Number& h,
                                     const Number& r) const;

    BasicModContext<N> field_;
    Number a_;
    Number b_;
    bool aIsMinusThree_ = false;
};

// 1/Z of each point (none with Z = 0) for one inversion and three products
// a point. Variable time: for public points only.
template <std::size_t N, class Point>
std::vector<UInt<N>> inverseZsVartime(const BasicModContext<N>& field,
                                      std::span<const Point> points) {
    std::vector<UInt<N>> inverses(points.size());
    if (points.empty()) {
        return inverses;
    }
    // inverses[i] first holds Z0·…·Zi.
    inverses[0] = points[0].z;
    for (std::size_t i = 1; i < points.size(); ++i) {
        inverses[i] = field.mul(inverses[i - 1], points[i].z);
    }
    UInt<N> inverse = field.inverseVartime(inverses.back());
    for (std::size_t i = points.size(); i-- > 1;) {
        inverses[i] = field.mul(inverse, inverses[i - 1]);
        inverse = field.mul(inverse, points[i].z);
    }
    inverses[0] = inverse;
    return inverses;
}

// Signed digits of the given width: odd, below 2^(width-1) in size, each
// followed by at least width - 1 zeros.
template <std::size_t N>
BasicWnafDigits<N> ecWnaf(const UInt<N>& scalar, int width = 5);

// first·P1 + second·P2 by interleaved signed windows (either table may be
// null), the result affine in the context's form. Variable time: for
// public scalars only.
template <std::size_t N>
BasicAffinePoint<N> ecMulTables(const BasicCurveContext<N>& curve,
                                const std::type_identity_t<BasicOddMultiples<N>>* firstTable,
                                const std::type_identity_t<UInt<N>>& first,
                                const std::type_identity_t<BasicOddMultiples<N>>* secondTable,
                                const std::type_identity_t<UInt<N>>& second);
// The same, left in Jacobian form for callers that can avoid the inversion.
template <std::size_t N>
BasicJacobianPoint<N> ecMulTablesJacobian(
    const BasicCurveContext<N>& curve, const std::type_identity_t<BasicOddMultiples<N>>* firstTable,
    const std::type_identity_t<UInt<N>>& first,
    const std::type_identity_t<BasicOddMultiples<N>>* secondTable,
    const std::type_identity_t<UInt<N>>& second);

// The same with tables of any width: a table of 2^(width-2) odd multiples
// (an empty span skips its scalar).
template <std::size_t N>
BasicJacobianPoint<N> ecDualMultiply(const BasicCurveContext<N>& curve,
                                     std::span<const BasicAffinePoint<N>> firstTable,
                                     int firstWidth, const std::type_identity_t<UInt<N>>& first,
                                     std::span<const BasicAffinePoint<N>> secondTable,
                                     int secondWidth, const std::type_identity_t<UInt<N>>& second);

// The multiples j·16^i·G (j = 1..15, i = 0..16N-1) of a fixed point: the
// signer's constant-time multiplications by secret scalars and the
// verifier's base-point half of u1·G + u2·Q.
template <std::size_t N>
class BasicFixedBaseTable {
public:
    using CurveContext = BasicCurveContext<N>;
    using AffinePoint = BasicAffinePoint<N>;
    using JacobianPoint = BasicJacobianPoint<N>;

    BasicFixedBaseTable(const CurveContext& curve, const AffinePoint& base);

    const AffinePoint& base() const { return entries_[0]; }

    // k·G for 0 <= k < the order of G, in constant time: every window reads
    // the whole row and the additions never meet their exceptional cases
    // (the partial sum is always below the next window's multiple), apart
    // from the empty accumulator and zero digits, which are selected around.
    AffinePoint multiply(const CurveContext& curve, const UInt<N>& scalar) const;

private:
    static constexpr int kWindows = 16 * N;
    static constexpr int kEntries = 15;
    std::vector<AffinePoint> entries_;
};

// The 256-bit names the signer and its users know.
using AffinePoint = BasicAffinePoint<4>;
using JacobianPoint = BasicJacobianPoint<4>;
using WnafDigits = BasicWnafDigits<4>;
using OddMultiples = BasicOddMultiples<4>;
using CurveContext = BasicCurveContext<4>;
using FixedBaseTable = BasicFixedBaseTable<4>;

#define ICRYPTO_CURVE_WIDTHS(X) X(3) X(4) X(6) X(8) X(9)
#define ICRYPTO_DECLARE_CURVE(n)                \
    extern template class BasicCurveContext<n>; \
    extern template class BasicFixedBaseTable<n>;
ICRYPTO_CURVE_WIDTHS(ICRYPTO_DECLARE_CURVE)
#undef ICRYPTO_DECLARE_CURVE

}  // namespace icrypto
