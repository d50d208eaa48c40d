#include "signer/tokens/abstract_token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/hex.h"
#include "pki/crypto/gost3411.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/fake_token.h"
#include "tests/cards/card_test_fixture.h"
#include "tests/support/test_support.h"

namespace abstract_token_test {

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::FakeToken;
using testsupport::InjectedFailure;

const std::vector<Bytes> kThreeItems = {{1}, {2}, {3}};

class AbstractTokenTest : public ::testing::Test {
protected:
    AbstractTokenTest() {
        key_ = token_.addCardKey("signing key", 2, u"secret");
        token_.cachePin(u"12345678");
        token_.cacheKeyPassword("signing key", u"secret");
    }

    FakeToken token_;
    KeyStore::Key key_;
};

TEST_F(AbstractTokenTest, SignRunsItsStepsInOrderWithinOneLogin) {
    const auto signatures = token_.sign(key_, kThreeItems, false);
    EXPECT_THAT(
        token_.steps,
        ElementsAre("login", "beginTransaction", "setKey signing key", "setSecurityEnvironment 2",
                    "setHashEnvironment", "signHash", "signHash", "signHash",
                    "restoreSecurityEnvironment", "endTransaction", "logout"));
    ASSERT_EQ(signatures.size(), 3u);
    // Each item was hashed with GOST R 34.11-94 (CryptoPro parameters) first.
    const Bytes digest = token_.digest(Bytes{1}, key_->digestAlgorithm(), true, "1.2.643.2.2.30.1");
    EXPECT_EQ(Bytes(signatures[0].begin(), signatures[0].begin() + 32), digest);
}

TEST_F(AbstractTokenTest, CmsSignSignsEveryAttributeSetWithinOneLogin) {
    std::vector<pkcs9::Attributes> sets(2);
    sets[0].addValue("1.2.840.113549.1.9.3", utils::fromHex("06092A864886F70D010701"));
    sets[1].addValue("1.2.840.113549.1.9.4", utils::fromHex("0402ABCD"));
    const auto signedData = token_.cmsSign(key_, sets, false);
    ASSERT_EQ(signedData.size(), 2u);
    EXPECT_THAT(token_.steps,
                ElementsAre("login", "beginTransaction", "setKey signing key",
                            "setSecurityEnvironment 2", "setHashEnvironment", "signHash",
                            "signHash", "restoreSecurityEnvironment", "endTransaction", "logout"));
    // The fake signs with its hash twice over: the hash of the attribute
    // set's DER, byte-reversed as the engine's flag asks.
    const Bytes hash =
        token_.digest(sets[1].encode(), key_->digestAlgorithm(), true, "1.2.643.2.2.30.1");
    Bytes expected = hash;
    expected.insert(expected.end(), hash.begin(), hash.end());
    EXPECT_EQ(signedData[1].signerInfos().at(0).signature(), expected);
}

TEST_F(AbstractTokenTest, GuardsUndoTheirStepsWhenAStepFails) {
    struct Case {
        const char* failing;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"beginTransaction", {"login", "beginTransaction", "endTransaction", "logout"}},
        {"setKey signing key",
         {"login", "beginTransaction", "setKey signing key", "endTransaction", "logout"}},
        {"setSecurityEnvironment 2",
         {"login", "beginTransaction", "setKey signing key", "setSecurityEnvironment 2",
          "restoreSecurityEnvironment", "endTransaction", "logout"}},
        {"signHash",
         {"login", "beginTransaction", "setKey signing key", "setSecurityEnvironment 2",
          "setHashEnvironment", "signHash", "restoreSecurityEnvironment", "endTransaction",
          "logout"}},
    };
    for (const Case& c : cases) {
        token_.steps.clear();
        token_.failing = {c.failing};
        EXPECT_THROW(token_.sign(key_, kThreeItems, false), InjectedFailure) << c.failing;
        EXPECT_EQ(token_.steps, c.steps) << c.failing;
    }
}

TEST_F(AbstractTokenTest, UndoFailuresNeverReplaceTheFirstException) {
    token_.failing = {"signHash", "restoreSecurityEnvironment", "endTransaction"};
    try {
        token_.sign(key_, kThreeItems, false);
        ADD_FAILURE() << "sign succeeded";
    } catch (const InjectedFailure& e) {
        EXPECT_STREQ(e.what(), "injected: signHash");
    }
    // On the way out of a successful operation the undo failures are dropped.
    token_.failing = {"restoreSecurityEnvironment", "endTransaction"};
    EXPECT_EQ(token_.sign(key_, kThreeItems, false).size(), 3u);
    // A failed login is followed by a logout whose own failure is dropped.
    token_.failing = {"login", "endTransaction"};
    token_.steps.clear();
    EXPECT_THROW(token_.updateKeysInfo(), InjectedFailure);
    EXPECT_THAT(token_.steps, ElementsAre("login", "endTransaction"));
}

TEST_F(AbstractTokenTest, MissingSecretsAreReportedBeforeTheCardIsTouched) {
    token_.forgetKeyPassword("signing key");
    EXPECT_THROW(token_.sign(key_, kThreeItems, false), PasswordRequired);
    EXPECT_THAT(token_.steps, ElementsAre("login", "beginTransaction", "endTransaction", "logout"));

    token_.steps.clear();
    token_.forgetPin();
    EXPECT_THROW(token_.sign(key_, kThreeItems, false), PinRequired);
    EXPECT_THROW(token_.getPublicKey(key_), PinRequired);
    EXPECT_THAT(token_.steps, IsEmpty());
    EXPECT_FALSE(token_.isLumvexSignSupported());

    EXPECT_THROW(token_.setPin(u""), PinLengthRange);
    EXPECT_THAT(token_.steps, IsEmpty());
}

TEST_F(AbstractTokenTest, WrongPinLeavesNoPinCachedAndTheCardLoggedOut) {
    EXPECT_THROW(token_.setPin(u"00000000"), InvalidPassword);
    EXPECT_THAT(token_.steps, ElementsAre("login", "beginTransaction", "endTransaction", "logout"));
    EXPECT_THROW(token_.getPin(), PinRequired);
    token_.setPin(u"12345678");
    EXPECT_EQ(token_.getPin(), u"12345678");
}

TEST_F(AbstractTokenTest, TokenWithoutPinLogsInWithAnEmptyOne) {
    token_.setHasPin(false);
    token_.forgetPin();
    EXPECT_NO_THROW(token_.updateKeysInfo());
    EXPECT_EQ(token_.keys().size(), 1u);
}

TEST_F(AbstractTokenTest, KeyOperationsCheckThePasswordAndKeepItUsable) {
    token_.changeKeyAlias(key_, "  renamed  ");
    EXPECT_EQ(key_->alias(), "renamed");
    EXPECT_EQ(token_.getKeyPassword("renamed"), u"secret");
    EXPECT_THROW(token_.getKeyPassword("signing key"), PasswordRequired);
    EXPECT_THAT(token_.steps,
                ElementsAre("login", "beginTransaction", "verifyPassword", "writeKeyRecord renamed",
                            "updateKeysInfoImpl", "endTransaction", "logout"));

    token_.cardPasswords["renamed"] = u"secret";
    token_.changeKeyPass(key_, u"better");
    EXPECT_EQ(token_.getKeyPassword("renamed"), u"better");
    EXPECT_EQ(token_.cardPasswords["renamed"], u"better");

    token_.setKeyExternalId(key_, 0x0102030405060708ULL);
    EXPECT_EQ(key_->externalKeyId(), 0x0102030405060708ULL);

    token_.cacheKeyPassword("renamed", u"wrong");
    EXPECT_THROW(token_.setKeyExternalId(key_, 1), InvalidPassword);
    EXPECT_EQ(key_->externalKeyId(), 0x0102030405060708ULL);

    token_.setKeyPassword(key_, u"better");
    EXPECT_EQ(token_.getKeyPassword("renamed"), u"better");
    EXPECT_EQ(token_.getPublicKey(key_).gostKey(), Bytes(64, 2));

    const auto created =
        token_.createNewKey("new key", 7, Algorithm(algorithms::kGost3410_2001),
                            std::string(oid::kGost3410_2001CryptoProAParamSet), "umarv2key", u"pw");
    EXPECT_EQ(created->alias(), "new key");
    EXPECT_EQ(token_.keys().count("new key"), 1u);
}

TEST_F(AbstractTokenTest, FindKeyByCertificateRefreshesOnceBeforeGivingUp) {
    EXPECT_EQ(token_.findKeyByCertificate(Bytes{0x00, 0x02}, true), key_);
    EXPECT_EQ(token_.keyListReads, 1);  // the empty key map was refreshed once
    EXPECT_EQ(token_.findKeyByCertificate(Bytes{0x00, 0x02}, true), key_);
    EXPECT_EQ(token_.keyListReads, 1);
    EXPECT_THROW(token_.findKeyByCertificate(Bytes{0x00, 0x09}, true), KeyNotFound);
    EXPECT_EQ(token_.keyListReads, 2);
    EXPECT_THROW(token_.findKeyByCertificate(Bytes{0x00, 0x09}, false), KeyNotFound);
    EXPECT_EQ(token_.keyListReads, 3);
}

TEST_F(AbstractTokenTest, PasswordHashIsGostOfBigEndianUtf16CutTo8Bytes) {
    const Bytes expected = icrypto::gost3411Hash(Bytes{0x00, 0x61, 0x04, 0x10});
    EXPECT_EQ(token_.makePasswordHash(u"a\u0410"), Bytes(expected.begin(), expected.begin() + 8));
}

TEST(AbstractTokenDeviceInfo, AnswersAreCheckedForLengthAndTheEmptyPrefix) {
    EXPECT_TRUE(AbstractToken::checkDeviceInfo(Bytes{1, 2, 3, 4}));
    EXPECT_FALSE(AbstractToken::checkDeviceInfo(Bytes{1, 2, 3}));
    EXPECT_FALSE(AbstractToken::checkDeviceInfo(Bytes{0xA0, 0x00, 0x00, 0x04}));
    EXPECT_TRUE(AbstractToken::checkDeviceInfo(Bytes{0xA0, 0x00, 0x01, 0x04}));
    FakeToken token;
    EXPECT_EQ(token.cryptoType(), "umarv2key");
    EXPECT_EQ(token.keyStoreType(), 0);
    EXPECT_EQ(token.readerName(), "Fake Reader 00 00");
}

TEST(AbstractTokenCryptoPro, OtherTokenKindsAreRefusedWithoutConnecting) {
    FakeToken token("No Such Reader 00 00", 5);
    EXPECT_THROW(token.createCryptoProContainer(), InvalidTokenCPC);
}

class AbstractTokenIntegration : public cards::VirtualCardTest {};

TEST_F(AbstractTokenIntegration, PulledTokenClearsItsCachesInIsPinSet) {
    FakeToken token("QUOLT Pulled Token 00 00");
    token.cachePin(u"12345678");
    EXPECT_THROW(token.isPinSet(), DeviceNotFound);
    EXPECT_THROW(token.getPin(), PinRequired);

    FakeToken present(readerName());
    insertCard();
    EXPECT_FALSE(present.isPinSet());
    present.cachePin(u"12345678");
    EXPECT_TRUE(present.isPinSet());
    present.setHasPin(false);
    present.forgetPin();
    EXPECT_TRUE(present.isPinSet());
}

TEST_F(AbstractTokenIntegration, CryptoProContainerIsBuiltInOneConnection) {
    for (const char* ins : {"0020", "0022", "0024", "00DA"}) {
        card_.answer(ins, "9000");
    }
    card_.withFiles([](cards::CardFileSystem& fs) { fs.setFreeMemory(0x8000); });
    testsupport::ScopedHome home;
    FakeToken token(readerName(), 3);
    // No card: the connection failure passes as it is.
    EXPECT_THROW(token.createCryptoProContainer(), ScardException);

    insertCard();
    token.createCryptoProContainer();
    const auto sent = card_.transcriptHex();
    ASSERT_EQ(sent.size(), 32u);
    EXPECT_EQ(sent[15], "00D00000040A0B0C0D");
    EXPECT_THAT(token.steps, ElementsAre("serialData"));
    EXPECT_THROW(token.createCryptoProContainer(), AlreadyInitializedTokenCPC);
    // Each run let go of its connection: the card can be pulled at once.
    removeCard();
}

// A token whose key-record files live in a map, read back through the
// base's record reader and written through its default writer.
class RecordFileToken : public FakeToken {
public:
    std::map<Bytes, Bytes> files;
    using AbstractToken::addKeyToList;
    void writeThroughBase(const Key& key) { AbstractToken::writeKeyRecord(key); }

protected:
    void writeKeyInfoFile(const Bytes& fileId, const Bytes& data) override { files[fileId] = data; }
    void updateKeysInfoImpl() override {
        clearKeys();
        for (const auto& [fileId, data] : files) {
            addKeyToList(fileId[1], data, false, true, true);
        }
    }
};

TEST(TokenKeyRecords, TheKeyListLeavesOutRecordsThatCannotBeRead) {
    RecordFileToken token;
    token.cachePin(u"12345678");
    token.files = {
        {{0xC0, 0x01}, utils::fromHex("0005000000000000002A0141")},
        {{0xC0, 0x02}, utils::fromHex("0005000000000000002A01")},        // 11 bytes
        {{0xC0, 0x03}, utils::fromHex("0005000000000000002A0942")},      // code 9 unknown
        {{0xC0, 0x04}, utils::fromHex("0005000000000000002A01202020")},  // blank alias
        {{0xC0, 0x05}, utils::fromHex("0006000000000000002B0143")},
    };
    const auto keys = token.updatedKeys();
    ASSERT_EQ(keys.size(), 2u);
    const auto& a = keys.at("A");
    EXPECT_EQ(a->keyNumber(), 1);
    EXPECT_EQ(a->systemId(), 5);
    EXPECT_EQ(a->externalKeyId(), 42u);
    EXPECT_EQ(a->cryptoType(), "umarv2key");
    EXPECT_TRUE(a->hasPassword());
    EXPECT_EQ(keys.at("C")->keyNumber(), 5);

    // A key without password gets an empty cached one.
    token.addKeyToList(6, utils::fromHex("0000000000000000000001444B"), false, false, false);
    const auto d = token.keys().at("DK");
    EXPECT_FALSE(d->hasPassword());
    EXPECT_FALSE(d->isEditable());
    EXPECT_EQ(token.getKeyPassword("DK"), u"");
}

TEST(TokenKeyRecords, TheDefaultWriterStoresTheRecordInItsKeyFile) {
    RecordFileToken token;
    token.cachePin(u"12345678");
    // A plain record gets its parameter-set code from the token's map.
    const auto key = token.addCardKey("Главный бухгалтер", 7, u"secret");
    key->setSystemId(3);
    key->setExternalKeyId(9);
    token.writeThroughBase(key);
    ASSERT_EQ(token.files.size(), 1u);
    EXPECT_EQ(utils::toHex(token.files.at({0xC0, 0x07})),
              "00030000000000000009"
              "01C37F20E1B7");
    const auto keys = token.updatedKeys();
    ASSERT_EQ(keys.count("Главный бухгалтер"), 1u);
    EXPECT_EQ(keys.at("Главный бухгалтер")->keyNumber(), 7);
}

}  // namespace

}  // namespace abstract_token_test
