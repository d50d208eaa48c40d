// The GOST engine peer uses the engine API, deprecated in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "signer/keystore/digest_std.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "common/algorithm_entries.h"
#include "common/hex.h"
#include "pki/crypto/gost_engine_peer.h"
#include "pki/x509_errors.h"
#include "signer/records/provider_errors.h"
#include "tests/support/test_support.h"

namespace digest_std_test {

namespace {

namespace a = algorithms;

constexpr const char* kCryptoProSet = "1.2.643.2.2.30.1";
constexpr const char* kTestSet = "1.2.643.2.2.30.0";

Bytes reversed(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// GOST R 34.11-94 with the test parameter set (RFC 5831, section 7.3.1):
// the RFC prints the hash in the byte order CMS carries it.
TEST(DigestStd, Gost94TestParamSetMatchesThePublishedVectors) {
    const struct {
        const char* message;
        const char* hash;
    } vectors[] = {
        {"This is message, length=32 bytes",
         "B1C466D37519B82E8319819FF32595E047A28CB6F83EFF1C6916A815A637FFFA"},
        {"Suppose the original message has length = 50 bytes",
         "471ABA57A60A770D3A76130635C1FBEA4EF14DE51F78B4AE57DD893B62F55208"},
    };
    DigestStd engine;
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.message);
        const Bytes expected = utils::fromHex(v.hash);
        const Algorithm gost94(a::kGost3411_94);
        EXPECT_EQ(engine.digest(bytesOf(v.message), gost94, false, kTestSet), expected);
        EXPECT_EQ(engine.digest(bytesOf(v.message), gost94, true, kTestSet), reversed(expected));
    }
}

TEST(DigestStd, ShaFamilyMatchesFips180Vectors) {
    const struct {
        AlgorithmEntry algorithm;
        const char* hash;
    } vectors[] = {
        {a::kSha1, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {a::kSha224, "23097D223405D8228642A477BDA255B32AADBCE4BDA0B3F7E36C9DA7"},
        {a::kSha256, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {a::kSha384,
         "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED8086072BA1E7CC2358BAEC"
         "A134C825A7"},
        {a::kSha512,
         "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C"
         "23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49F"},
    };
    DigestStd engine;
    for (const auto& v : vectors) {
        SCOPED_TRACE(std::string(v.algorithm.name));
        const Algorithm algorithm(v.algorithm);
        const Bytes expected = utils::fromHex(v.hash);
        EXPECT_EQ(engine.digest(bytesOf("abc"), algorithm, false, ""), expected);
        EXPECT_EQ(engine.digest(bytesOf("abc"), algorithm, true, ""), reversed(expected));
    }
}

TEST(DigestStd, StepsEqualOneCallAndEmptyDataIsTheEmptyMessage) {
    DigestStd engine;
    const Algorithm sha256(a::kSha256);
    engine.init(sha256, "");
    engine.update(bytesOf("ab"));
    engine.update(bytesOf("c"));
    const Bytes stepwise = engine.doFinal(false);
    EXPECT_EQ(stepwise, engine.digest(bytesOf("abc"), sha256, false, ""));
    EXPECT_EQ(engine.digest({}, sha256, false, ""),
              utils::fromHex("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"));
}

TEST(DigestStd, RefusesWhatItCannotHash) {
    DigestStd engine;
    EXPECT_THROW(engine.update(bytesOf("x")), DigestContextNotInitialized);
    EXPECT_THROW(engine.doFinal(false), DigestContextNotInitialized);

    try {
        engine.init(Algorithm(a::kSha256WithRsa), "");
        FAIL() << "no error";
    } catch (const UnsupportedAlgorithm& e) {
        EXPECT_EQ(e.algorithm(), "SHA-256 with RSA Encryption");
    }
    EXPECT_THROW(engine.init(Algorithm(a::kGost3411_2012_256), ""), UnsupportedAlgorithm);

    for (const char* set : {"", "1.2.643.2.2.30.2", "1.2.643.2.2.35.1"}) {
        SCOPED_TRACE(set);
        try {
            engine.init(Algorithm(a::kGost3411_94), set);
            FAIL() << "no error";
        } catch (const Gost3410ECParamsUnsupported& e) {
            EXPECT_EQ(e.paramsOid(), set);
        } catch (const Gost3410ECParamsEmpty&) {
            EXPECT_STREQ(set, "");
        }
    }
}

TEST(DigestStd, FailedInitLeavesNoUsableContext) {
    DigestStd engine;
    engine.init(Algorithm(a::kGost3411_94), kCryptoProSet);
    engine.update(bytesOf("first message"));
    EXPECT_ANY_THROW(engine.init(Algorithm(a::kGost3411_94), "1.2.3"));
    EXPECT_THROW(engine.update(bytesOf("x")), DigestContextNotInitialized);
    EXPECT_THROW(engine.doFinal(false), DigestContextNotInitialized);
}

class DigestStdOpenSslIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        if (gostpeer::engine() == nullptr) {
            GTEST_SKIP()
                << "skip condition no-gost-engine: the OpenSSL GOST engine is not installed";
        }
    }
};

Bytes openSslSha(const EVP_MD* md, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
    out.resize(size);
    return out;
}

TEST_F(DigestStdOpenSslIntegration, EveryDigestEqualsOpenSsl) {
    DigestStd engine;
    for (size_t size : {0u, 1u, 31u, 32u, 33u, 64u, 1000u, 4099u}) {
        SCOPED_TRACE(size);
        const Bytes data = testsupport::randomBytes(size, static_cast<unsigned>(size) + 7);
        EXPECT_EQ(engine.digest(data, Algorithm(a::kGost3411_94), false, kCryptoProSet),
                  gostpeer::digest(NID_id_GostR3411_94, data));
        EXPECT_EQ(engine.digest(data, Algorithm(a::kGost3411_94), true, kCryptoProSet),
                  reversed(gostpeer::digest(NID_id_GostR3411_94, data)));
        EXPECT_EQ(engine.digest(data, Algorithm(a::kSha1), false, ""),
                  openSslSha(EVP_sha1(), data));
        EXPECT_EQ(engine.digest(data, Algorithm(a::kSha224), false, ""),
                  openSslSha(EVP_sha224(), data));
        EXPECT_EQ(engine.digest(data, Algorithm(a::kSha256), false, ""),
                  openSslSha(EVP_sha256(), data));
        EXPECT_EQ(engine.digest(data, Algorithm(a::kSha384), false, ""),
                  openSslSha(EVP_sha384(), data));
        EXPECT_EQ(engine.digest(data, Algorithm(a::kSha512), false, ""),
                  openSslSha(EVP_sha512(), data));
    }
}

}  // namespace

}  // namespace digest_std_test
