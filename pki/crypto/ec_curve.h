#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "pki/crypto/mod_context.h"
#include "pki/crypto/uint256.h"

// Elliptic-curve arithmetic on y^2 = x^3 + a·x + b over a 256-bit prime
// field. Coordinates are kept in the field context's Montgomery form.
namespace icrypto {

// (0, 0) stands for the point at infinity.
struct AffinePoint {
    UInt256 x;
    UInt256 y;

    bool operator==(const AffinePoint& other) const = default;
};

// (X/Z^2, Y/Z^3); Z = 0 is the point at infinity.
struct JacobianPoint {
    UInt256 x;
    UInt256 y;
    UInt256 z;
};

// Signed width-5 digits, least significant first.
struct WnafDigits {
    std::array<int8_t, 257> digit{};
    int length = 0;  // one past the highest nonzero digit
};

// Odd multiples 1P, 3P, ..., 15P of a point, affine.
using OddMultiples = std::array<AffinePoint, 8>;

class CurveContext {
public:
    CurveContext() = default;
    // Plain values, each below p.
    CurveContext(const UInt256& p, const UInt256& a, const UInt256& b);

    const ModContext& field() const { return field_; }
    bool aIsMinusThree() const { return aIsMinusThree_; }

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
    // One inversion for the whole run (points may not be infinity).
    void toAffineBatch(std::span<const JacobianPoint> points, std::span<AffinePoint> out) const;

    bool isOnCurve(const AffinePoint& point) const;
    OddMultiples precompute(const AffinePoint& point) const;

private:
    ModContext field_;
    UInt256 a_;
    UInt256 b_;
    bool aIsMinusThree_ = false;
};

WnafDigits ecWnaf(const UInt256& scalar);

// first·P1 + second·P2 by interleaved signed windows (either table may be
// null), the result affine in the context's form. Variable time: for
// public scalars only.
AffinePoint ecMulTables(const CurveContext& curve, const OddMultiples* firstTable,
                        const UInt256& first, const OddMultiples* secondTable,
                        const UInt256& second);
// The same, left in Jacobian form for callers that can avoid the inversion.
JacobianPoint ecMulTablesJacobian(const CurveContext& curve, const OddMultiples* firstTable,
                                  const UInt256& first, const OddMultiples* secondTable,
                                  const UInt256& second);

// The multiples j·16^i·G (j = 1..15, i = 0..63) of a fixed point, for
// multiplications by secret scalars.
class FixedBaseTable {
public:
    FixedBaseTable(const CurveContext& curve, const AffinePoint& base);

    // k·G for 0 <= k < the order of G, in constant time: every window reads
    // the whole row and the additions never meet their exceptional cases
    // (the partial sum is always below the next window's multiple), apart
    // from the empty accumulator and zero digits, which are selected around.
    AffinePoint multiply(const CurveContext& curve, const UInt256& scalar) const;

private:
    static constexpr int kWindows = 64;
    static constexpr int kEntries = 15;
    std::vector<AffinePoint> entries_;
};

}  // namespace icrypto
