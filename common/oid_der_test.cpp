#include "common/oid_der.h"

#include <gtest/gtest.h>

#include "common/shared_constants.h"

namespace oid_der_test {

namespace {

// X.690's own example and OIDs of both families with multi-byte arcs; the
// bytes are written out here on purpose, as the standard and RFC 4357 give
// them.
TEST(OidDer, EncodesArcsBase128WithTheFirstTwoTogether) {
    static constexpr oid::Der kExample{"2.999.3"};
    static constexpr oid::Der kCryptoProA{oid::kGost3410_2001CryptoProAParamSet};
    static constexpr oid::Der kSha256{oid::kSha256};
    static constexpr oid::Der kLargeArc{"1.2.16384.128"};
    const struct {
        const oid::Der& der;
        Bytes expected;
    } cases[] = {
        {kExample, {0x06, 0x03, 0x88, 0x37, 0x03}},
        {kCryptoProA, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}},
        {kSha256, {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}},
        {kLargeArc, {0x06, 0x06, 0x2A, 0x81, 0x80, 0x00, 0x81, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.der.bytes(), c.expected);
        EXPECT_EQ(c.der.contentBytes(), Bytes(c.expected.begin() + 2, c.expected.end()));
    }
}

TEST(OidDer, ComparesWholeEncodingsContentsAndArcs) {
    static constexpr oid::Der kSet{oid::kGost3410_12_512ParamSetA};
    static constexpr oid::Der kArc{oid::kGost3410_12_512ParamSetArc};
    static constexpr oid::Der kOther{oid::kGost3410_12_256ParamSetA};
    EXPECT_TRUE(kSet.is(kSet.data(), kSet.size()));
    EXPECT_FALSE(kSet.is(kSet.data(), kSet.size() - 1));
    EXPECT_FALSE(kSet.is(nullptr, 0));
    EXPECT_TRUE(kSet.isContent(kSet.content(), kSet.contentSize()));
    EXPECT_FALSE(kArc.isContent(kSet.content(), kSet.contentSize()));
    EXPECT_TRUE(kArc.isArcOf(kSet.content(), kSet.contentSize()));
    EXPECT_FALSE(kArc.isArcOf(kArc.content(), kArc.contentSize()));
    EXPECT_FALSE(kArc.isArcOf(kOther.content(), kOther.contentSize()));
    EXPECT_FALSE(kSet.isArcOf(kArc.content(), kArc.contentSize()));
}

}  // namespace

}  // namespace oid_der_test
