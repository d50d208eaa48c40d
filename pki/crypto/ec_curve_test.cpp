/*
 * Tests scalar recoding and point arithmetic on the built-in curves, with OpenSSL as the
 * independent reference. The recoding tests need no curve: they rebuild each scalar from its
 * signed digits. The parameterized fixture loads one curve record, builds this library's curve and
 * an OpenSSL group from it, and compares affine points as plain integers. Results on our side are
 * in the field's internal form, so they pass through plain() before they meet an OpenSSL value.
 */
#include "pki/crypto/ec_curve.h"

#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <random>

#include "pki/crypto/gost3410_curve.h"
#include "pki/testing/openssl_test_support.h"

namespace icrypto {
namespace ec_curve_test {

namespace {

using testing::Bn;
using testing::BnCtx;
using testing::fromBn;
using testing::Group;
using testing::Point;
using testing::randomBelow;
using testing::toBn;

// Σ digit·2^i, computed modulo 2^256.
UInt256 wnafValue(const WnafDigits& digits) {
    // Works from the top digit down, doubling before each digit is added. For 31 the digits from
    // the top are 1, 0, 0, 0, 0, -1, so the value runs 1, 2, 4, 8, 16 and then 32 - 1 = 31.
    UInt256 value;
    for (int i = digits.length - 1; i >= 0; --i) {
        add(value, value, value);
        int digit = digits.digit[i];
        if (digit > 0) {
            add(value, value, UInt256::fromU64(static_cast<uint64_t>(digit)));
        } else if (digit < 0) {
            sub(value, value, UInt256::fromU64(static_cast<uint64_t>(-digit)));
        }
    }
    return value;
}

TEST(EcWnaf, SmallScalars) {
    WnafDigits one = ecWnaf(UInt256::fromU64(1));
    EXPECT_EQ(one.length, 1);
    EXPECT_EQ(one.digit[0], 1);

    WnafDigits thirtyOne = ecWnaf(UInt256::fromU64(31));
    // 31 is written as 32 - 1, so it takes six digits although it has five bits.
    EXPECT_EQ(thirtyOne.length, 6);
    EXPECT_EQ(thirtyOne.digit[0], -1);
    EXPECT_EQ(thirtyOne.digit[5], 1);
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(thirtyOne.digit[i], 0);
    }
    // Zero has no digits at all, so a loop over length does nothing for it.
    EXPECT_EQ(ecWnaf(UInt256{}).length, 0);
}

TEST(EcWnaf, DigitsAreOddSpacedAndSumToTheScalar) {
    // The fixed seed yields the same scalars on every run, so a failure can be reproduced.
    std::mt19937_64 random(5);
    UInt256 allOnes;
    // 0 - 1 wraps to 2^256 - 1. Its recoding is -1 at position 0 and 1 at position 256, one place
    // beyond the scalar's own bits, and wnafValue gets back to it because the top 1 doubles away
    // to zero modulo 2^256.
    sub(allOnes, UInt256{}, UInt256::fromU64(1));
    std::vector<UInt256> scalars{allOnes};
    for (int i = 0; i < 200; ++i) {
        scalars.push_back({{random(), random(), random(), random()}});
    }
    for (const UInt256& scalar : scalars) {
        WnafDigits digits = ecWnaf(scalar);
        // Starting at -5 lets a nonzero digit at position 0 meet the spacing check, since 0 - (-5)
        // = 5.
        int lastNonzero = -5;
        for (int i = 0; i < digits.length; ++i) {
            int digit = digits.digit[i];
            if (digit != 0) {
                EXPECT_EQ(digit % 2 != 0, true);
                EXPECT_LE(digit, 15);
                EXPECT_GE(digit, -15);
                EXPECT_GE(i - lastNonzero, 5);
                lastNonzero = i;
            }
        }
        EXPECT_EQ(wnafValue(digits), scalar);
    }
}

// The test parameter is the number of a curve record. Both implementations are set up from that
// same record, so these tests compare arithmetic and would not notice a wrong constant in it.
class EcCurveOpenSslIntegration : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override {
        params_ = std::make_unique<Gost3410ECParams>(GetParam());
        curve_ = Gost3410Curve::forRecord(*params_->record());
        group_ = testing::groupFor(*params_->record(), ctx_.get());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use
        // group_ without checking it again.
        ASSERT_NE(group_, nullptr);
    }

    // Our affine point (in the field's form) as plain coordinates.
    AffinePoint plain(const AffinePoint& point) const { return curve_->curve().fromForm(point); }

    // Infinity has no affine coordinates for OpenSSL to return, so it is mapped to a default
    // AffinePoint, the value our side uses for it.
    AffinePoint fromOpenSsl(const EC_POINT* point) const {
        if (EC_POINT_is_at_infinity(group_.get(), point)) {
            return {};
        }
        Bn x(BN_new());
        Bn y(BN_new());
        EC_POINT_get_affine_coordinates(group_.get(), point, x.get(), y.get(), ctx_.get());
        return {fromBn(x.get()), fromBn(y.get())};
    }

    // Computes k1·G + k2·point. With a null point the second scalar is passed as null too, and the
    // result is k1·G alone.
    AffinePoint openSslMul(const UInt256& k1, const EC_POINT* point, const UInt256& k2) const {
        Point result(EC_POINT_new(group_.get()));
        Bn bn1 = toBn(k1);
        Bn bn2 = toBn(k2);
        EC_POINT_mul(group_.get(), result.get(), bn1.get(), point, point ? bn2.get() : nullptr,
                     ctx_.get());
        return fromOpenSsl(result.get());
    }

    BnCtx ctx_{BN_CTX_new()};
    std::unique_ptr<Gost3410ECParams> params_;
    std::shared_ptr<const Gost3410Curve> curve_;
    Group group_;
};

TEST_P(EcCurveOpenSslIntegration, FixedBaseMultiplicationAgrees) {
    const UInt256& q = curve_->q();
    UInt256 qMinusOne;
    sub(qMinusOne, q, UInt256::fromU64(1));
    // The fixed scalars cover the edges: 0 gives infinity, q - 1 gives -G, 16 has a single nonzero
    // signed digit, and 0xFFFF recodes as 2^16 - 1 with a negative digit at the bottom.
    std::vector<UInt256> scalars{UInt256{}, UInt256::fromU64(1), UInt256::fromU64(16),
                                 UInt256::fromU64(0xFFFF), qMinusOne};
    for (int i = 0; i < 30; ++i) {
        scalars.push_back(randomBelow(q));
    }
    for (const UInt256& k : scalars) {
        AffinePoint ours = plain(curve_->baseTable().multiply(curve_->curve(), k));
        EXPECT_EQ(ours, openSslMul(k, nullptr, {}));
        // The signed-window path gives the same point.
        AffinePoint windowed =
            plain(ecMulTables(curve_->curve(), &curve_->baseOddMultiples(), k, nullptr, UInt256{}));
        EXPECT_EQ(windowed, ours);
    }
}

TEST_P(EcCurveOpenSslIntegration, InterleavedMultiplicationAgrees) {
    const UInt256& q = curve_->q();
    for (int i = 0; i < 20; ++i) {
        UInt256 secret = randomBelow(q);
        AffinePoint publicPoint = curve_->baseTable().multiply(curve_->curve(), secret);
        // The table is built from the point in the field's form, while OpenSSL receives the plain
        // coordinates of the same point.
        OddMultiples table = curve_->curve().precompute(publicPoint);
        AffinePoint plainPublic = plain(publicPoint);
        Point openSslPublic(EC_POINT_new(group_.get()));
        Bn x = toBn(plainPublic.x);
        Bn y = toBn(plainPublic.y);
        ASSERT_TRUE(EC_POINT_set_affine_coordinates(group_.get(), openSslPublic.get(), x.get(),
                                                    y.get(), ctx_.get()));

        UInt256 k1 = randomBelow(q);
        UInt256 k2 = i == 0 ? q : randomBelow(q);  // q·P is infinity and adds nothing
        AffinePoint ours =
            plain(ecMulTables(curve_->curve(), &curve_->baseOddMultiples(), k1, &table, k2));
        EXPECT_EQ(ours, openSslMul(k1, openSslPublic.get(), k2));
    }
}

TEST_P(EcCurveOpenSslIntegration, AdditionEdgeCases) {
    const CurveContext& curve = curve_->curve();
    AffinePoint g = curve_->baseOddMultiples()[0];
    JacobianPoint jacobianG = curve.toJacobian(g);
    // P + P doubles, P - P is infinity, infinity + P is P.
    EXPECT_EQ(plain(curve.toAffine(curve.addMixed(jacobianG, g, false))),
              openSslMul(UInt256::fromU64(2), nullptr, {}));
    // The last argument of addMixed negates the second point, which makes this G - G.
    EXPECT_TRUE(curve.isInfinity(curve.addMixed(jacobianG, g, true)));
    // Both sides are in the field's form here, so they compare without plain().
    EXPECT_EQ(curve.toAffine(curve.addMixed(JacobianPoint{}, g, false)), g);
    EXPECT_EQ(curve.toAffine(JacobianPoint{}), AffinePoint{});
    EXPECT_TRUE(curve.isInfinity(curve.doublePoint(JacobianPoint{})));
    // The odd multiples are 1G, 3G, ..., 15G.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(plain(curve_->baseOddMultiples()[i]),
                  openSslMul(UInt256::fromU64(2 * i + 1), nullptr, {}));
    }
}

// Record 4 is also the one checked against OpenSSL's own constants in the next test.
INSTANTIATE_TEST_SUITE_P(BuiltIn, EcCurveOpenSslIntegration, ::testing::Values(0u, 1u, 2u, 3u, 4u));

// Compares the stored constants themselves with a curve OpenSSL defines on its own, which the
// fixture cannot do because its group comes from our record.
TEST(EcCurveParamsOpenSslIntegration, P256RecordMatchesOpenSsl) {
    BnCtx ctx(BN_CTX_new());
    Group named(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    Gost3410ECParams params(4);
    const Gost3410ECParamsRecord& record = *params.record();
    Bn p(BN_new()), a(BN_new()), b(BN_new());
    EC_GROUP_get_curve(named.get(), p.get(), a.get(), b.get(), ctx.get());
    EXPECT_EQ(fromBn(p.get()), UInt256::fromWords(record.p));
    EXPECT_EQ(fromBn(a.get()), UInt256::fromWords(record.a));
    EXPECT_EQ(fromBn(b.get()), UInt256::fromWords(record.b));
    // The order and the generator belong to the group, so they are not wrapped in owning pointers.
    EXPECT_EQ(fromBn(EC_GROUP_get0_order(named.get())), UInt256::fromWords(record.q));
    Bn x(BN_new()), y(BN_new());
    EC_POINT_get_affine_coordinates(named.get(), EC_GROUP_get0_generator(named.get()), x.get(),
                                    y.get(), ctx.get());
    EXPECT_EQ(fromBn(x.get()), UInt256::fromWords(record.x));
    EXPECT_EQ(fromBn(y.get()), UInt256::fromWords(record.y));
}

}  // namespace

}  // namespace ec_curve_test
}  // namespace icrypto
