#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "pki/crypto/ec_curve.h"

// The twisted Edwards form u^2 + v^2 = 1 + d·u^2·v^2 of a Weierstrass curve
// y^2 = x^3 + a·x + b that has one (tc26-256-A and tc26-512-C): its
// addition law is complete and costs fewer multiplications than Jacobian
// additions, so both the signer's k·G and the verifier's z1·G + z2·Q run
// there. The maps between the forms are x = s·(1 + v)/(1 - v) + t,
// y = x - t over u, and back u = (x - t)/y, v = (x - t - s)/(x - t + s),
// with s = (1 - d)/4, t = (1 + d)/6. Coordinates are in the field
// context's form.
namespace icrypto {

// Extended coordinates: u = X/Z, v = Y/Z, T = X·Y/Z. The identity is
// (0 : 1 : 1 : 0).
template <std::size_t N>
struct BasicEdwardsPoint {
    UInt<N> x;
    UInt<N> y;
    UInt<N> z;
    UInt<N> t;
};

// A point ready to be added: X, Y, X + Y, Y - X, d·T and Z (Z is one in
// the tables made affine).
template <std::size_t N>
struct BasicEdwardsAddend {
    UInt<N> x;
    UInt<N> y;
    UInt<N> sum;
    UInt<N> difference;
    UInt<N> dt;
    UInt<N> z;
};

// Odd multiples 1P, 3P, ..., 15P of a public key, projective.
template <std::size_t N>
using BasicEdwardsOddMultiples = std::array<BasicEdwardsAddend<N>, 8>;

template <std::size_t N>
class BasicEdwardsForm {
public:
    using Number = UInt<N>;
    using Point = BasicEdwardsPoint<N>;
    using Addend = BasicEdwardsAddend<N>;

    // The Edwards form of the curve when it is one of the known ones, its
    // maps agree with a and b and its addition law is complete (d not a
    // square); nothing otherwise.
    // a and b are plain values.
    static std::optional<BasicEdwardsForm> find(const BasicModContext<N>& field, const Number& a,
                                                const Number& b);

    const BasicModContext<N>& field() const { return field_; }
    const Number& d() const { return d_; }

    Point identity() const { return {Number{}, field_.one(), field_.one(), Number{}}; }
    // The image of an affine point (y not zero) without an inversion; false
    // for the points whose image would have Z = 0.
    bool fromWeierstrass(const BasicAffinePoint<N>& point, Point& out) const;

    // Constant time. T is only worked out when asked for (an addition
    // follows).
    Point doublePoint(const Point& p, bool withT = true) const;
    // Constant time and complete: any two points, equal ones included.
    // Without T the result can only be doubled next.
    Point add(const Point& p, const Addend& q, bool withT = true) const;
    // The same with Z of q taken as one.
    Point addAffine(const Point& p, const Addend& q, bool withT = true) const;
    Addend addend(const Point& p) const;
    Addend negated(const Addend& q) const;

    // Affine addends of public points: one inversion for the whole run.
    std::vector<Addend> affineAddendsVartime(std::span<const Point> points) const;
    // P, 3P, ..., (2·count - 1)P of a public point, affine.
    std::vector<Addend> oddMultiplesVartime(const Point& point, std::size_t count) const;
    // The same, projective, with no inversion (per public key).
    BasicEdwardsOddMultiples<N> keyOddMultiples(const Point& point) const;

    // x(P) of the Weierstrass form, in constant time (one inversion).
    Number weierstrassX(const Point& point) const;
    // Whether x(P) mod q equals r (plain, below q), with no inversion.
    // Variable time.
    bool weierstrassXMatches(const Point& point, const Number& r, const Number& q,
                             const Number& p) const;

private:
    BasicEdwardsForm(const BasicModContext<N>& field, const Number& d, const Number& s,
                     const Number& t)
        : field_(field), d_(d), s_(s), t_(t) {}

    BasicModContext<N> field_;
    Number d_;
    Number s_;
    Number t_;
};

// first·P1 + second·P2 by interleaved signed windows: the first table
// affine odd multiples of width firstWidth, the second projective ones of
// width 5. Variable time: for public scalars only.
template <std::size_t N>
BasicEdwardsPoint<N> edwardsDualMultiply(const BasicEdwardsForm<N>& form,
                                         std::span<const BasicEdwardsAddend<N>> firstTable,
                                         int firstWidth, const std::type_identity_t<UInt<N>>& first,
                                         const BasicEdwardsOddMultiples<N>& secondTable,
                                         const std::type_identity_t<UInt<N>>& second);

// j·16^i·G (j = 1..15) of a fixed point in the Edwards form, affine: the
// signer's constant-time k·G, with no exceptional case to select around.
template <std::size_t N>
class BasicEdwardsFixedBaseTable {
public:
    using Form = BasicEdwardsForm<N>;
    using Addend = BasicEdwardsAddend<N>;

    BasicEdwardsFixedBaseTable(const Form& form, const BasicEdwardsPoint<N>& base);

    // x(k·G) of the Weierstrass form for 0 < k < the order of G, in
    // constant time.
    UInt<N> multiplyX(const Form& form, const UInt<N>& scalar) const;

private:
    static constexpr int kWindows = 16 * N;
    static constexpr int kEntries = 15;
    std::vector<Addend> entries_;
};

#define ICRYPTO_DECLARE_EDWARDS(n)             \
    extern template class BasicEdwardsForm<n>; \
    extern template class BasicEdwardsFixedBaseTable<n>;
ICRYPTO_CURVE_WIDTHS(ICRYPTO_DECLARE_EDWARDS)
#undef ICRYPTO_DECLARE_EDWARDS

}  // namespace icrypto
