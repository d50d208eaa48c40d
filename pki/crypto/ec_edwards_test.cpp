// The twisted Edwards path of tc26-256-A and tc26-512-C against the
// Weierstrass arithmetic of the same curves; the engine's signatures on
// both sets are checked in gost3410_peer_test.cpp and by the PKCS#11 core.

#include "pki/crypto/ec_edwards.h"

#include <gtest/gtest.h>

#include <random>

#include "pki/crypto/gost3410_curve.h"
#include "pki/crypto/gost3410_params.h"

namespace icrypto {
namespace ec_edwards_test {

namespace {

// Rejection sampling: a value that is not below the bound is thrown away whole, because reducing
// it instead would favour small values. Zero can come out, and a zero bound would keep the loop
// running forever.
template <std::size_t N>
UInt<N> randomBelow(std::mt19937_64& engine, const UInt<N>& bound) {
    UInt<N> value;
    do {
        for (uint64_t& limb : value.limb) {
            limb = engine();
        }
        // Clearing the top bit keeps the draw below 2^(64N - 1), so fewer draws are rejected when
        // the bound lies under that.
        value.limb[N - 1] >>= 1;
    } while (compareVartime(value, bound) >= 0);
    return value;
}

// Needs a >= b, since a borrow is not reported to the caller. The uses below keep to it: q - 1,
// and q - z1 with z1 drawn below q.
template <std::size_t N>
UInt<N> minus(const UInt<N>& a, const UInt<N>& b) {
    UInt<N> out;
    sub(out, a, b);
    return out;
}

// u and v of the base point's image, plain.
template <std::size_t N>
BasicAffinePoint<N> edwardsBase(const BasicGost3410Curve<N>& curve) {
    // Dereferenced without a check, so the curve passed in must have an Edwards form.
    const BasicEdwardsForm<N>& form = *curve.edwards();
    const BasicModContext<N>& field = form.field();
    BasicEdwardsPoint<N> image;
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function
    // has to return a point.
    EXPECT_TRUE(form.fromWeierstrass(curve.base(), image));
    // The image is projective, so one inversion of z serves both coordinates. The quotients are
    // still in the field's internal form until fromForm turns them into plain numbers.
    const UInt<N> zInverse = field.inverseVartime(image.z);
    return {field.fromForm(field.mul(image.x, zInverse)),
            field.fromForm(field.mul(image.y, zInverse))};
}

TEST(EdwardsForm, FoundForExactlyTheTwoCurvesThatHaveOne) {
    for (unsigned index = 0; index <= 5; ++index) {
        Gost3410ECParams params(index);
        auto curve = Gost3410Curve::forRecord(*params.record());
        EXPECT_EQ(curve->edwards() != nullptr, index == 5) << "256-bit set " << index;
    }
    for (unsigned index = 0; index <= 3; ++index) {
        Gost3410EC512Params params(index);
        auto curve = Gost3410Curve512::forRecord(*params.record());
        EXPECT_EQ(curve->edwards() != nullptr, index == 3) << "512-bit set " << index;
    }
}

// One point has many projective triples, so the comparison with fixed numbers works only on the
// affine, plain coordinates that edwardsBase returns.
TEST(EdwardsForm, BasePointMapsToThePublishedEdwardsPoint) {
    Gost3410ECParams tc26A(5);
    BasicAffinePoint<4> base256 = edwardsBase(*Gost3410Curve::forRecord(*tc26A.record()));
    EXPECT_EQ(base256.x, UInt<4>::fromU64(0x0D));
    EXPECT_EQ(base256.y, uintFromHex<4>("60CA1E32AA475B348488C38FAB07649C"
                                        "E7EF8DBE87F22E81F92B2592DBA300E7"));
    Gost3410EC512Params tc26C(3);
    BasicAffinePoint<8> base512 = edwardsBase(*Gost3410Curve512::forRecord(*tc26C.record()));
    EXPECT_EQ(base512.x, UInt<8>::fromU64(0x12));
    EXPECT_EQ(base512.y, uintFromHex<8>("469AF79D1FB1F5E16B99592B77A01E2A0FDFB0D01794368D9A56117F"
                                        "7B38669522DD4B650CF789EEBF068C5D139732F0905622C04B2BAAE7"
                                        "600303EE73001A3D"));
}

// k·G and z1·G + z2·Q agree with the Weierstrass arithmetic, including the
// smallest and largest scalars and a sum that is the point at infinity.
template <std::size_t N>
void checkAgainstWeierstrass(const BasicGost3410Curve<N>& curve) {
    ASSERT_NE(curve.edwards(), nullptr);
    const BasicCurveContext<N>& weierstrass = curve.curve();
    const BasicModContext<N>& field = weierstrass.field();
    const UInt<N>& q = curve.q();
    // The fixed seed gives the same scalars on every run, so a failure can be reproduced.
    std::mt19937_64 engine(7);
    const UInt<N> one = UInt<N>::fromU64(1);
    // The scalar q - 1 yields -G, whose x is the same as for the scalar 1 while its y is negated.
    const UInt<N> scalars[] = {one,           UInt<N>::fromU64(2),    UInt<N>::fromU64(16),
                               minus(q, one), randomBelow(engine, q), randomBelow(engine, q)};
    for (const UInt<N>& k : scalars) {
        EXPECT_EQ(curve.multiplyBaseX(k), curve.baseTable().multiply(weierstrass, k).x);
    }

    const BasicAffinePoint<N> key = curve.baseTable().multiply(weierstrass, randomBelow(engine, q));
    const BasicVerificationKey<N> prepared = curve.prepareKey(key);
    // Without the Edwards form here, the matches below would not exercise the path under test.
    ASSERT_TRUE(prepared.inEdwardsForm);
    const BasicOddMultiples<N> keyTable = weierstrass.precompute(key);
    for (int round = 0; round < 4; ++round) {
        const UInt<N> z1 = randomBelow(engine, q);
        const UInt<N> z2 = randomBelow(engine, q);
        const BasicAffinePoint<N> sum = weierstrass.toAffine(
            ecMulTablesJacobian(weierstrass, &curve.baseOddMultiples(), z1, &keyTable, z2));
        // The x coordinate is an element of the field, so it is taken out of the internal form and
        // reduced modulo the group order q before it can serve as r.
        const UInt<N> r = curve.order().reduce(field.fromForm(sum.x));
        EXPECT_TRUE(curve.dualMultiplyMatches(z1, prepared, z2, r, true));
        EXPECT_TRUE(curve.dualMultiplyMatches(z1, prepared, z2, r, false));
        // r is below q, so r + 1 does not wrap and is certain to differ from the right value.
        UInt<N> other = r;
        add(other, other, one);
        EXPECT_FALSE(curve.dualMultiplyMatches(z1, prepared, z2, other, true));
    }
    // z1·G + z2·G with z1 + z2 = q is the point at infinity: never a match.
    const BasicVerificationKey<N> base = curve.prepareKey(curve.base());
    const UInt<N> z1 = randomBelow(engine, q);
    // The point at infinity has no x coordinate, so the one passed as r is an arbitrary choice.
    EXPECT_FALSE(curve.dualMultiplyMatches(z1, base, minus(q, z1), one, true));
}

TEST(EdwardsForm, AgreesWithTheWeierstrassArithmetic) {
    Gost3410ECParams tc26A(5);
    checkAgainstWeierstrass(*Gost3410Curve::forRecord(*tc26A.record()));
    Gost3410EC512Params tc26C(3);
    checkAgainstWeierstrass(*Gost3410Curve512::forRecord(*tc26C.record()));
}

}  // namespace

}  // namespace ec_edwards_test
}  // namespace icrypto
