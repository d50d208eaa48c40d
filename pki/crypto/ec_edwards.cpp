/*
 * Does point arithmetic on the twisted Edwards form of a Weierstrass curve and maps points between
 * the two. A form comes from find(), which accepts a curve when a known d reproduces its
 * coefficients; fromWeierstrass() then carries points over. Two multiplications build on it:
 * edwardsDualMultiply() for public scalars, and the fixed-base table, whose lookups do not depend
 * on the scalar. Their results go back through weierstrassXMatches() or weierstrassX(). T is
 * computed on request, so a point made without it may be doubled or mapped back but must not be
 * the input of an addition.
 */
#include "pki/crypto/ec_edwards.h"

#include "pki/crypto/secure_wipe.h"

#include <algorithm>
#include <string_view>

namespace icrypto {

namespace {

// d of the curves known to have an Edwards form with e = 1, per width:
// tc26-256-A (p = 2^256 - 617) and tc26-512-C (p = 2^512 - 569). find()
// checks each against the curve's a and b, so a value here cannot make a
// wrong curve.
template <std::size_t N>
std::span<const std::string_view> knownEdwardsD() {
    static constexpr std::string_view k256[] = {
        "0605F6B7C183FA81578BC39CFAD518132B9DF62897009AF7E522C32D6DC7BFFB"};
    static constexpr std::string_view k512[] = {
        "9E4F5D8C017D8D9F13A5CF3CDF5BFE4DAB402D54198E31EBDE28A0621050439C"
        "A6B39E0A515C06B304E2CE43E79E369E91A0CFC2BC2A22B4CA302DBB33EE7550"};
    if constexpr (N == 4) {
        return k256;
    } else if constexpr (N == 8) {
        return k512;
    } else {
        // Other widths get an empty list, so the loop in find() does not run and the curve has no
        // Edwards form.
        return {};
    }
}

// base^exponent for public values.
template <std::size_t N>
UInt<N> powerVartime(const BasicModContext<N>& field, const UInt<N>& base,
                     const UInt<N>& exponent) {
    // Square and multiply from the top bit down. For exponent 5, binary 101, the result goes base,
    // base^2, then base^4·base. An exponent of zero leaves one.
    UInt<N> result = field.one();
    for (unsigned bit = bitLength(exponent); bit-- > 0;) {
        result = field.sqr(result);
        if (testBit(exponent, bit)) {
            result = field.mul(result, base);
        }
    }
    return result;
}

}  // namespace

// Tries each known d for this width: derives s and t from it, computes the a and b they imply, and
// accepts the first d that gives exactly the curve's coefficients. All comparisons are between
// values in the field's form, so a and b are converted first.
template <std::size_t N>
std::optional<BasicEdwardsForm<N>> BasicEdwardsForm<N>::find(const BasicModContext<N>& field,
                                                             const Number& a, const Number& b) {
    const Number aInForm = field.toForm(a);
    const Number bInForm = field.toForm(b);
    const Number one = field.one();
    const Number two = field.two();
    const Number three = field.add(two, one);
    const Number quarter = field.inverseVartime(field.add(two, two));
    const Number sixth = field.inverseVartime(field.add(three, three));
    Number halfOrder;  // (p - 1)/2
    // p is odd, so p - 1 is even and the shift divides it exactly; p = 13 would give 6.
    sub(halfOrder, field.modulus(), Number::fromU64(1));
    halfOrder = shiftRight1(halfOrder);
    for (std::string_view hex : knownEdwardsD<N>()) {
        const Number plainD = uintFromHex<N>(hex);
        // Curves of the same width can have a smaller modulus. A d that is not below it is no
        // reduced field element and cannot belong to this curve.
        if (compareVartime(plainD, field.modulus()) >= 0) {
            continue;
        }
        const Number d = field.toForm(plainD);
        const Number s = field.mul(field.sub(one, d), quarter);
        const Number t = field.mul(field.add(one, d), sixth);
        // a = s^2 - 3t^2 and b = 2t^3 - t·s^2 when the maps hold.
        const Number ss = field.sqr(s);
        const Number tt = field.sqr(t);
        // With X = x - t the Edwards equation turns into y^2 = X^3 + 3t·X^2 + s^2·X. Putting x - t
        // back for X cancels the square term and leaves these two coefficients.
        const Number expectedA = field.sub(ss, field.mul(three, tt));
        const Number expectedB = field.mul(t, field.sub(field.mul(two, tt), ss));
        if (expectedA != aInForm || expectedB != bInForm) {
            continue;
        }
        // Complete addition needs d to be a non-square.
        if (powerVartime(field, d, halfOrder) == one) {
            // By Euler's criterion a nonzero d is a square exactly when d^((p - 1)/2) is one. For
            // a square d the denominators of the addition law could become zero for some pairs of
            // points, and the adders below have no branch for that.
            continue;
        }
        return BasicEdwardsForm(field, d, s, t);
    }
    return std::nullopt;
}

// Multiplying both fractions through by the common denominator avoids an inversion, and T = X·Y/Z
// then cancels down to (x - t)·(x - t - s). Z is zero when y = 0 or x = t - s. The output is
// written in that case as well, so the caller has to check the result before using it.
template <std::size_t N>
bool BasicEdwardsForm<N>::fromWeierstrass(const BasicAffinePoint<N>& point, Point& out) const {
    const BasicModContext<N>& f = field_;
    // u = (x - t)/y and v = (x - t - s)/(x - t + s) over the common
    // denominator y·(x - t + s).
    const Number shifted = f.sub(point.x, t_);
    const Number plus = f.add(shifted, s_);
    const Number minus = f.sub(shifted, s_);
    out.x = f.mul(shifted, plus);
    out.y = f.mul(minus, point.y);
    out.z = f.mul(point.y, plus);
    out.t = f.mul(shifted, minus);
    return !isZeroVartime(out.z);
}

// Reads X, Y and Z but not T, so a point computed without T can be doubled. Here e = 2XY, and the
// result is u = e/g, v = h/fTerm. The identity (0 : 1 : 1) gives e = 0, g = 1, fTerm = -1 and h =
// -1, hence (0 : -1 : -1), which is the same point.
template <std::size_t N>
typename BasicEdwardsForm<N>::Point BasicEdwardsForm<N>::doublePoint(const Point& p,
                                                                     bool withT) const {
    const BasicModContext<N>& f = field_;
    const Number xx = f.sqr(p.x);
    const Number yy = f.sqr(p.y);
    const Number zz = f.sqr(p.z);
    const Number e = f.sub(f.sub(f.sqr(f.add(p.x, p.y)), xx), yy);
    const Number g = f.add(xx, yy);
    const Number fTerm = f.sub(g, f.add(zz, zz));
    const Number h = f.sub(xx, yy);
    Point out;
    out.x = f.mul(e, fTerm);
    out.y = f.mul(g, h);
    out.z = f.mul(fTerm, g);
    if (withT) {
        // X·Y/Z = (e·fTerm)·(g·h)/(fTerm·g), which reduces to e·h, so T costs one multiplication.
        out.t = f.mul(e, h);
    }
    return out;
}

namespace {

// The last steps of an addition from A = X1·X2, B = Y1·Y2, C = T1·d·T2,
// D = Z1·Z2 and (X1 + Y1)·(X2 + Y2).
template <std::size_t N>
BasicEdwardsPoint<N> finishAddition(const BasicModContext<N>& f, const UInt<N>& a, const UInt<N>& b,
                                    const UInt<N>& c, const UInt<N>& d, const UInt<N>& crossed,
                                    bool withT) {
    // Subtracting both products leaves X1·Y2 + Y1·X2 for a single multiplication. The sum is u =
    // e/g and v = h/fTerm. If the first point is the identity (0 : 1 : 1 : 0), then e = X2, h = Y2
    // and fTerm = g = Z2, which gives the second point scaled by Z2.
    const UInt<N> e = f.sub(f.sub(crossed, a), b);
    const UInt<N> fTerm = f.sub(d, c);
    const UInt<N> g = f.add(d, c);
    const UInt<N> h = f.sub(b, a);
    BasicEdwardsPoint<N> out{f.mul(e, fTerm), f.mul(g, h), f.mul(fTerm, g), {}};
    if (withT) {
        out.t = f.mul(e, h);
    }
    return out;
}

}  // namespace

// p must carry a valid T. The factor d is already inside q.dt, so no multiplication by d is needed
// here.
template <std::size_t N>
typename BasicEdwardsForm<N>::Point BasicEdwardsForm<N>::add(const Point& p, const Addend& q,
                                                             bool withT) const {
    const BasicModContext<N>& f = field_;
    return finishAddition(f, f.mul(p.x, q.x), f.mul(p.y, q.y), f.mul(p.t, q.dt), f.mul(p.z, q.z),
                          f.mul(f.add(p.x, p.y), q.sum), withT);
}

// Z1·Z2 is just Z1 when the addend is affine, which saves a multiplication. q.z is not read, so a
// projective addend passed here would give a wrong point without any sign of it.
template <std::size_t N>
typename BasicEdwardsForm<N>::Point BasicEdwardsForm<N>::addAffine(const Point& p, const Addend& q,
                                                                   bool withT) const {
    const BasicModContext<N>& f = field_;
    return finishAddition(f, f.mul(p.x, q.x), f.mul(p.y, q.y), f.mul(p.t, q.dt), p.z,
                          f.mul(f.add(p.x, p.y), q.sum), withT);
}

// p needs a valid T, because d·T is stored. The difference Y - X is not used by the additions; it
// is kept so that negated() can swap it in.
template <std::size_t N>
typename BasicEdwardsForm<N>::Addend BasicEdwardsForm<N>::addend(const Point& p) const {
    const BasicModContext<N>& f = field_;
    return {p.x, p.y, f.add(p.x, p.y), f.sub(p.y, p.x), f.mul(d_, p.t), p.z};
}

template <std::size_t N>
typename BasicEdwardsForm<N>::Addend BasicEdwardsForm<N>::negated(const Addend& q) const {
    // -(u, v) = (-u, v)
    return {field_.negate(q.x), q.y, q.difference, q.sum, field_.negate(q.dt), q.z};
}

template <std::size_t N>
std::vector<typename BasicEdwardsForm<N>::Addend> BasicEdwardsForm<N>::affineAddendsVartime(
    std::span<const Point> points) const {
    const BasicModContext<N>& f = field_;
    std::vector<Addend> out(points.size());
    // With no points there is nothing to invert.
    if (points.empty()) {
        return out;
    }
    std::vector<Number> zInverses = inverseZsVartime(f, points);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Number u = f.mul(points[i].x, zInverses[i]);
        const Number v = f.mul(points[i].y, zInverses[i]);
        // Once Z is one, T is simply u·v.
        out[i] = {u, v, f.add(u, v), f.sub(v, u), f.mul(d_, f.mul(u, v)), f.one()};
    }
    return out;
}

// Starts at P and adds 2P each time, so entry i is (2i + 1)P. The count must be at least 1, as
// entry 0 is written unconditionally. The addend 2P is projective, which is why add() is used and
// not addAffine(); the whole run is made affine at the end.
template <std::size_t N>
std::vector<typename BasicEdwardsForm<N>::Addend> BasicEdwardsForm<N>::oddMultiplesVartime(
    const Point& point, std::size_t count) const {
    std::vector<Point> multiples(count);
    multiples[0] = point;
    const Addend twice = addend(doublePoint(point));
    for (std::size_t i = 1; i < count; ++i) {
        multiples[i] = add(multiples[i - 1], twice);
    }
    return affineAddendsVartime(multiples);
}

// Every entry keeps its own Z, so these addends have to go through add(). That costs one more
// multiplication per addition than an affine table but saves the inversion when the table is
// built.
template <std::size_t N>
BasicEdwardsOddMultiples<N> BasicEdwardsForm<N>::keyOddMultiples(const Point& point) const {
    BasicEdwardsOddMultiples<N> table;
    const Addend twice = addend(doublePoint(point));
    Point multiple = point;
    table[0] = addend(multiple);
    for (std::size_t i = 1; i < table.size(); ++i) {
        multiple = add(multiple, twice);
        table[i] = addend(multiple);
    }
    return table;
}

// With v = Y/Z the fraction (1 + v)/(1 - v) becomes (Z + Y)/(Z - Y), so one inversion is enough.
// The identity has Z = Y and no x, so callers must keep it out. The result is in the field's form,
// not a plain integer.
template <std::size_t N>
UInt<N> BasicEdwardsForm<N>::weierstrassX(const Point& point) const {
    const BasicModContext<N>& f = field_;
    // x = s·(1 + v)/(1 - v) + t with v = Y/Z.
    Number inverse = f.inverse(f.sub(point.z, point.y));
    Number x = f.add(f.mul(f.mul(s_, f.add(point.z, point.y)), inverse), t_);
    // The inverse is derived from a point that may depend on a secret scalar.
    wipeMemory(&inverse, sizeof(inverse));
    return x;
}

template <std::size_t N>
bool BasicEdwardsForm<N>::weierstrassXMatches(const Point& point, const Number& r, const Number& q,
                                              const Number& p) const {
    const BasicModContext<N>& f = field_;
    // Z = Y only for the identity, the point at infinity of the other form.
    const Number denominator = f.sub(point.z, point.y);
    if (isZeroVartime(denominator)) {
        return false;
    }
    // x = c is s·(Z + Y) = (c - t)·(Z - Y) for each c = r, r + q, ... below p.
    const Number numerator = f.mul(s_, f.add(point.z, point.y));
    // x is below p but may exceed q, so several values of x can reduce to the same r. With p = 23,
    // q = 7 and r = 3 the candidates are 3, 10 and 17; 24 is no longer below p and ends the
    // search.
    Number candidate = r;
    for (;;) {
        if (compareVartime(candidate, p) >= 0) {
            return false;
        }
        if (f.mul(f.sub(f.toForm(candidate), t_), denominator) == numerator) {
            return true;
        }
        // A carry means the sum has outgrown the number's width and so is above p. Without this
        // check the wrapped value would look like a small new candidate. The qualified name is
        // needed because the member add() hides the free function.
        if (::icrypto::add(candidate, candidate, q) != 0) {
            return false;
        }
    }
}

// Both scalars share one run of doublings, from the highest digit down, and each nonzero digit
// adds or subtracts one table entry. Width 5 gives odd digits up to 15, which the eight entries of
// the second table cover; the first table must likewise reach the largest digit of firstWidth.
template <std::size_t N>
BasicEdwardsPoint<N> edwardsDualMultiply(const BasicEdwardsForm<N>& form,
                                         std::span<const BasicEdwardsAddend<N>> firstTable,
                                         int firstWidth, const std::type_identity_t<UInt<N>>& first,
                                         const BasicEdwardsOddMultiples<N>& secondTable,
                                         const std::type_identity_t<UInt<N>>& second) {
    const BasicWnafDigits<N> firstDigits = ecWnaf(first, firstWidth);
    const BasicWnafDigits<N> secondDigits = ecWnaf(second, 5);
    // The shorter recoding is also read above its own length, where its digits have to be zero. If
    // both scalars are zero the loop is skipped and the identity is returned.
    const int length = std::max(firstDigits.length, secondDigits.length);
    BasicEdwardsPoint<N> accumulator = form.identity();
    for (int i = length - 1; i >= 0; --i) {
        const int firstDigit = firstDigits.digit[i];
        const int secondDigit = secondDigits.digit[i];
        // A doubling needs no T from its input, so T is requested here just when this bit has an
        // addition.
        accumulator = form.doublePoint(accumulator, firstDigit != 0 || secondDigit != 0);
        // T is only needed when another addition follows at this bit.
        const bool secondFollows = secondDigit != 0;
        // Entry i holds the multiple 2i + 1, so digit 7 uses entry 3. Digit -5 uses entry 2, which
        // is 5P, negated.
        if (firstDigit > 0) {
            accumulator = form.addAffine(
                accumulator, firstTable[static_cast<size_t>(firstDigit - 1) / 2], secondFollows);
        } else if (firstDigit < 0) {
            accumulator = form.addAffine(
                accumulator, form.negated(firstTable[static_cast<size_t>(-firstDigit - 1) / 2]),
                secondFollows);
        }
        if (secondDigit > 0) {
            // What follows is a doubling or the end of the loop, so T is not computed. The
            // returned point therefore suits weierstrassXMatches(), which reads Y and Z, but not a
            // further addition.
            accumulator =
                form.add(accumulator, secondTable[static_cast<size_t>(secondDigit - 1) / 2], false);
        } else if (secondDigit < 0) {
            accumulator = form.add(
                accumulator, form.negated(secondTable[static_cast<size_t>(-secondDigit - 1) / 2]),
                false);
        }
    }
    return accumulator;
}

// Builds one row per 4-bit window of the scalar: 16·N windows, so 64 rows of 15 entries for N = 4.
// The entry for digit j of window i is at i·15 + j - 1.
template <std::size_t N>
BasicEdwardsFixedBaseTable<N>::BasicEdwardsFixedBaseTable(const Form& form,
                                                          const BasicEdwardsPoint<N>& base)
    : entries_(kWindows * kEntries) {
    BasicEdwardsPoint<N> windowBase = base;
    for (int window = 0; window < kWindows; ++window) {
        // 1..15 times the window's base, then 16 times it for the next window.
        std::array<BasicEdwardsPoint<N>, kEntries + 1> row;
        row[0] = windowBase;
        const Addend step = form.addend(windowBase);
        for (int j = 1; j < kEntries; ++j) {
            // The first step adds the window's base to itself. The complete addition handles equal
            // points, so no separate doubling is needed.
            row[j] = form.add(row[j - 1], step);
        }
        // row[7] is 8 times the base, so doubling it gives 16 times. This last point is left out
        // of the affine conversion and just starts the next row.
        row[kEntries] = form.doublePoint(row[7]);
        std::vector<Addend> affine = form.affineAddendsVartime(std::span(row).first(kEntries));
        std::copy(affine.begin(), affine.end(), entries_.begin() + window * kEntries);
        windowBase = row[kEntries];
    }
}

// Adds one entry per window with no doublings, since the powers of 16 are already in the table.
// The scalar must be neither zero nor a multiple of the order: the sum would then be the identity,
// which has no x for weierstrassX() to return.
template <std::size_t N>
UInt<N> BasicEdwardsFixedBaseTable<N>::multiplyX(const Form& form, const UInt<N>& scalar) const {
    const UInt<N>& one = form.field().one();
    BasicEdwardsPoint<N> accumulator = form.identity();
    for (int window = 0; window < kWindows; ++window) {
        // Each 64-bit limb holds 16 windows; window 17, for example, is bits 4 to 7 of limb 1.
        uint64_t digit = (scalar.limb[window / 16] >> (4 * (window % 16))) & 0xF;
        // Every entry is read; digit 0 adds the identity (0, 1).
        Addend entry{};
        const uint64_t zeroDigit = maskIfZero(digit);
        for (std::size_t i = 0; i < N; ++i) {
            // For digit 0 no row entry matches, so Y and X + Y are preset to one while X and d·T
            // stay zero, which is the identity. For other digits the mask clears these presets.
            entry.y.limb[i] = one.limb[i] & zeroDigit;
            entry.sum.limb[i] = one.limb[i] & zeroDigit;
        }
        const Addend* row = &entries_[window * kEntries];
        for (int j = 0; j < kEntries; ++j) {
            // The mask is all ones for the one entry whose multiple equals the digit: digit 5
            // selects row[4]. The other entries contribute zero to the OR, so memory access is the
            // same for every digit.
            const uint64_t mask = maskIfZero(digit ^ static_cast<uint64_t>(j + 1));
            for (std::size_t i = 0; i < N; ++i) {
                entry.x.limb[i] |= row[j].x.limb[i] & mask;
                entry.y.limb[i] |= row[j].y.limb[i] & mask;
                entry.sum.limb[i] |= row[j].sum.limb[i] & mask;
                // The difference and Z are not copied, because addAffine() does not read them.
                entry.dt.limb[i] |= row[j].dt.limb[i] & mask;
            }
        }
        accumulator = form.addAffine(accumulator, entry);
        // The selected entry and the digit each reveal four bits of the scalar, so they are
        // cleared in every round.
        wipeMemory(&entry, sizeof(entry));
        wipeMemory(&digit, sizeof(digit));
    }
    UInt<N> x = form.weierstrassX(accumulator);
    // The projective coordinates depend on the secret scalar beyond what x alone shows, so they
    // are cleared before returning.
    wipeMemory(&accumulator, sizeof(accumulator));
    return x;
}

// The member bodies live in this source file, so every width in use has to be instantiated here.
// These definitions match the extern template declarations in the header, and both lists come from
// ICRYPTO_CURVE_WIDTHS, which keeps them in step.
#define ICRYPTO_DEFINE_EDWARDS(n)                                                                \
    template class BasicEdwardsForm<n>;                                                          \
    template class BasicEdwardsFixedBaseTable<n>;                                                \
    template BasicEdwardsPoint<n> edwardsDualMultiply(                                           \
        const BasicEdwardsForm<n>&, std::span<const BasicEdwardsAddend<n>>, int, const UInt<n>&, \
        const BasicEdwardsOddMultiples<n>&, const UInt<n>&);
ICRYPTO_CURVE_WIDTHS(ICRYPTO_DEFINE_EDWARDS)
#undef ICRYPTO_DEFINE_EDWARDS

}  // namespace icrypto
