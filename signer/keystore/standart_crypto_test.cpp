#include "signer/keystore/standart_crypto.h"

#include <gtest/gtest.h>

#include "common/algorithm_entries.h"
#include "pki/crypto/icrypto_errors.h"
#include "pki/x509_errors.h"
#include "signer/keystore/file_crypto_factory.h"
#include "signer/records/crypto_types.h"
#include "signer/records/provider_errors.h"

namespace standart_crypto_test {

namespace {

const Algorithm kGost2001(algorithms::kGost3410_2001);

PrivateKeyInfo keyOn(const char* paramsOid, uint8_t fill = 0x11) {
    return PrivateKeyInfo(Bytes(32, fill), kGost2001, paramsOid, true);
}

// Each test uses an engine of its own so that the process-wide one is left
// to the store tests.
class StandartCryptoTest : public ::testing::Test {
protected:
    StandartCrypto engine_;
};

TEST(GetFileCrypto, ChoosesTheEngineByExactTypeId) {
    const auto engine = getFileCrypto("std");
    EXPECT_EQ(engine, getFileCrypto("std"));
    EXPECT_EQ(engine, getFileCrypto("agava"));
    EXPECT_EQ(engine, getFileCrypto("crc"));
    EXPECT_EQ(engine, StandartCrypto::instance());
    // "STD" is no registered id at all; "rutoken" is one no file engine holds.
    EXPECT_THROW(getFileCrypto("STD"), UnknownCryptoType);
    EXPECT_THROW(getFileCrypto("rutoken"), UnsupportedCryptoType);
    // The Crypto-COM library is missing here.
    EXPECT_THROW(getFileCrypto("ccom35"), CryptoComLoadError);
}

TEST_F(StandartCryptoTest, HoldsOneKeyUnderOneName) {
    EXPECT_THROW(engine_.isKeySet(""), EmptyKeyAlias);
    EXPECT_FALSE(engine_.isKeySet("a"));
    EXPECT_THROW(engine_.setKey("", keyOn("1.2.643.2.2.35.1"), u""), EmptyKeyAlias);
    EXPECT_THROW(engine_.setKey("a", PrivateKeyInfo(), u""), KeyNotSelected);

    engine_.setKey("a", keyOn("1.2.643.2.2.35.1"), u"");
    EXPECT_TRUE(engine_.isKeySet("a"));
    EXPECT_FALSE(engine_.isKeySet("b"));
    engine_.forgetKey("b");
    EXPECT_TRUE(engine_.isKeySet("a"));

    EXPECT_THROW(engine_.changeAlias(""), EmptyKeyAlias);
    engine_.changeAlias("c");
    EXPECT_FALSE(engine_.isKeySet("a"));
    EXPECT_TRUE(engine_.isKeySet("c"));
    engine_.forgetKey("c");
    EXPECT_FALSE(engine_.isKeySet("c"));
    EXPECT_THROW(engine_.getPublicKey(), KeyNotSelected);
    EXPECT_THROW(engine_.sign(Bytes(32, 1)), KeyNotSelected);
}

TEST_F(StandartCryptoTest, CannotMakeKeys) {
    EXPECT_THROW(engine_.createNewKey("a", kGost2001, "1.2.643.2.2.35.1", u"pw"),
                 FunctionNotImplemented);
}

TEST_F(StandartCryptoTest, SignaturesAreRandomisedAndVerify) {
    engine_.setKey("a", keyOn("1.2.643.2.2.35.1"), u"");
    const Bytes publicKey = engine_.getPublicKey();
    ASSERT_EQ(publicKey.size(), 64u);
    const Bytes digest(32, 0x5C);
    const Bytes first = engine_.sign(digest);
    const Bytes second = engine_.sign(digest);
    ASSERT_EQ(first.size(), 64u);
    EXPECT_NE(first, second);
    for (const Bytes& signature : {first, second}) {
        EXPECT_TRUE(
            engine_.verifySign(digest, signature, publicKey, kGost2001, "1.2.643.2.2.35.1"));
    }
    Bytes otherDigest = digest;
    otherDigest[0] ^= 1;
    EXPECT_FALSE(engine_.verifySign(otherDigest, first, publicKey, kGost2001, "1.2.643.2.2.35.1"));
    EXPECT_THROW(engine_.verifySign(digest, first, publicKey,
                                    Algorithm(algorithms::kGost3410_2012_256WithGost3411_2012_256),
                                    "1.2.643.7.1.2.1.1.1"),
                 UnsupportedAlgorithm);
}

TEST_F(StandartCryptoTest, ExchangeParameterSetsSignOnTheirSignatureCurves) {
    engine_.setKey("a", keyOn("1.2.643.2.2.36.0"), u"");
    const Bytes exchangeKey = engine_.getPublicKey();
    engine_.setKey("a", keyOn("1.2.643.2.2.35.1"), u"");
    EXPECT_EQ(exchangeKey, engine_.getPublicKey());
    engine_.setKey("b", keyOn("1.2.643.2.2.35.2"), u"");
    EXPECT_NE(exchangeKey, engine_.getPublicKey());
}

TEST_F(StandartCryptoTest, KeysOutsideTheGroupOrderFailAsAWrongPassword) {
    engine_.setKey("a", PrivateKeyInfo(Bytes(32, 0), kGost2001, "1.2.643.2.2.35.1", true), u"");
    EXPECT_THROW(engine_.getPublicKey(), icrypto::InvalidPassword);
    engine_.setKey("a", PrivateKeyInfo(Bytes(32, 0xFF), kGost2001, "1.2.643.2.2.35.1", true), u"");
    EXPECT_THROW(engine_.getPublicKey(), icrypto::InvalidPassword);
    engine_.setKey("a", keyOn("1.2.643.7.1.2.1.1.1"), u"");
    EXPECT_THROW(engine_.getPublicKey(), Gost3410ECParamsUnsupported);
}

}  // namespace

}  // namespace standart_crypto_test
