#include "signer/keystore/certified_key_marks.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace certified_key_marks_test {

namespace {

using testsupport::randomBytes;

TEST(CertifiedKeyMarksTest, HoldsOnlyTheSameKeyParametersAndCertificate) {
    const Bytes key = randomBytes(32, 1);
    const Bytes certificate = randomBytes(600, 2);
    const std::string params = "1.2.643.2.2.35.1";
    CertifiedKeyMarks marks;
    marks.remember("k", key, params, certificate);
    EXPECT_TRUE(marks.holds("k", key, params, certificate));

    Bytes otherKey = key;
    otherKey[31] ^= 1;
    // The parts are framed: bytes moved from the key into the parameter
    // text make another mark.
    const Bytes shorterKey(key.begin(), key.end() - 1);
    const std::string longerParams = std::string(1, static_cast<char>(key.back())) + params;
    struct Case {
        const char* name;
        std::string alias;
        Bytes key;
        std::string params;
        Bytes certificate;
    } others[] = {
        {"another alias", "k2", key, params, certificate},
        {"another key", "k", otherKey, params, certificate},
        {"the key cut short", "k", shorterKey, longerParams, certificate},
        {"other parameters", "k", key, "1.2.643.2.2.35.2", certificate},
        {"another certificate", "k", key, params, randomBytes(600, 3)},
    };
    for (const Case& c : others) {
        EXPECT_FALSE(marks.holds(c.alias, c.key, c.params, c.certificate)) << c.name;
    }

    // Each owner keys its digests with its own key.
    CertifiedKeyMarks elsewhere;
    EXPECT_FALSE(elsewhere.holds("k", key, params, certificate));

    marks.forget("k");
    EXPECT_FALSE(marks.holds("k", key, params, certificate));
    marks.remember("k", key, params, certificate);
    marks.clear();
    EXPECT_FALSE(marks.holds("k", key, params, certificate));
}

}  // namespace

}  // namespace certified_key_marks_test
