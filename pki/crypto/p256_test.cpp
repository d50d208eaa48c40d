#include "pki/crypto/p256.h"

#include <gtest/gtest.h>

#include "pki/crypto/gost3410_curve.h"
#include "pki/testing/openssl_test_support.h"

namespace icrypto {
namespace p256_test {
namespace {

using testing::Bn;
using testing::BnCtx;
using testing::fromBn;
using testing::Group;
using testing::Point;
using testing::randomBelow;
using testing::toBn;

// The built-in parameter record of NIST P-256.
constexpr unsigned kP256Record = 4;

class P256OpenSslIntegration : public ::testing::Test {
protected:
    P256OpenSslIntegration()
        : params_(kP256Record),
          curve_(Gost3410Curve::forRecord(*params_.record())),
          group_(testing::groupFor(*params_.record(), ctx_.get())) {}

    // k1·G + k2·(s·G) by OpenSSL, plain; (0, 0) for infinity.
    AffinePoint expected(const UInt256& k1, const UInt256& secret, const UInt256& k2) const {
        Point publicPoint(EC_POINT_new(group_.get()));
        Bn bnSecret = toBn(secret);
        EC_POINT_mul(group_.get(), publicPoint.get(), bnSecret.get(), nullptr, nullptr, ctx_.get());
        Point result(EC_POINT_new(group_.get()));
        Bn bn1 = toBn(k1);
        Bn bn2 = toBn(k2);
        EC_POINT_mul(group_.get(), result.get(), bn1.get(), publicPoint.get(), bn2.get(),
                     ctx_.get());
        if (EC_POINT_is_at_infinity(group_.get(), result.get())) {
            return {};
        }
        Bn x(BN_new());
        Bn y(BN_new());
        EC_POINT_get_affine_coordinates(group_.get(), result.get(), x.get(), y.get(), ctx_.get());
        return {fromBn(x.get()), fromBn(y.get())};
    }

    // The same by the P-256 arithmetic, G's table of width 5 or 7, Q's table
    // checked against the generic one on the way.
    AffinePoint ours(const UInt256& k1, const UInt256& secret, const UInt256& k2,
                     int baseWidth) const {
        const CurveContext& curve = curve_->curve();
        const AffinePoint publicPoint = curve_->baseTable().multiply(curve, secret);
        const auto keyTable = p256OddMultiples(curve.field(), publicPoint);
        EXPECT_TRUE(keyTable.has_value());
        if (!keyTable) {
            return {};
        }
        EXPECT_EQ(*keyTable, curve.precompute(publicPoint));
        const std::span<const AffinePoint> baseTable =
            baseWidth == 5 ? std::span<const AffinePoint>(curve_->baseOddMultiples())
                           : std::span<const AffinePoint>(curve_->verificationTable());
        const JacobianPoint sum = p256DualMultiply(baseTable, baseWidth, k1, *keyTable, 5, k2);
        return curve.isInfinity(sum) ? AffinePoint{} : curve.fromForm(curve.toAffine(sum));
    }

    BnCtx ctx_{BN_CTX_new()};
    Gost3410ECParams params_;
    std::shared_ptr<const Gost3410Curve> curve_;
    Group group_;
};

TEST_F(P256OpenSslIntegration, FieldIsRecognisedOnlyForP256) {
    EXPECT_TRUE(isP256Field(curve_->curve().field()));
    for (unsigned record = 0; record < kP256Record; ++record) {
        Gost3410ECParams other(record);
        EXPECT_FALSE(isP256Field(Gost3410Curve::forRecord(*other.record())->curve().field()))
            << record;
    }
}

TEST_F(P256OpenSslIntegration, DualMultiplicationAgrees) {
    const UInt256& n = curve_->q();
    UInt256 nMinusOne;
    sub(nMinusOne, n, UInt256::fromU64(1));
    const UInt256 one = UInt256::fromU64(1);
    const UInt256 zero;
    struct Case {
        UInt256 k1, secret, k2;
    };
    std::vector<Case> cases{
        {zero, one, zero},       // nothing: infinity
        {one, one, zero},        // G alone
        {zero, nMinusOne, one},  // Q alone, Q = -G
        {one, one, one},         // G + G: the addition meets equal points
        {nMinusOne, one, one},   // -G + G: infinity at the last step
        {nMinusOne, nMinusOne, nMinusOne},
        {uintFromHex<4>("8000000000000000000000000000000000000000000000000000000000000000"),
         uintFromHex<4>("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), one},
    };
    for (int i = 0; i < 12; ++i) {
        cases.push_back({randomBelow(n), randomBelow(n), randomBelow(n)});
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const AffinePoint want = expected(c.k1, c.secret, c.k2);
        for (int width : {5, 7}) {
            EXPECT_EQ(ours(c.k1, c.secret, c.k2, width), want)
                << "case " << i << " width " << width;
        }
    }
}

}  // namespace
}  // namespace p256_test
}  // namespace icrypto
