// MESSAGE-PRO PSEs on tokens that the stand-in emulates: token paths and
// serials, PINs, the first free PSE of a new container, and the logout that
// follows every operation.

#include <gtest/gtest.h>

#include "common/algorithm_entries.h"
#include "signer/csp/mespro_paths.h"
#include "signer/csp/message_pro_container.h"
#include "signer/provider/crypto_provider.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/message_pro_test_support.h"

namespace message_pro_tokens_test {

namespace {

using mesprotest::MessageProTest;

const Algorithm kGost2001(algorithms::kGost3410_2001);
constexpr const char* kCryptoProA = "1.2.643.2.2.35.1";

TEST(MesproPaths, PsePathsAndPrefixes) {
    EXPECT_EQ(mespro::makePsePath("rutoken", 1), "rutoken:\\0001");
    EXPECT_EQ(mespro::makePsePath("pkcs11:\\rtpkcs11ecp", 0x2A), "pkcs11:\\rtpkcs11ecp\\002A");
    EXPECT_EQ(mespro::makePsePath("etoken", 0xEFFE), "etoken:\\EFFE");
    EXPECT_EQ(mespro::tokenPathPrefix("pkcs11:\\rtpkcs11ecp"), "pkcs11:\\rtpkcs11ecp");
    EXPECT_EQ(mespro::tokenPathPrefix("pkcs11:\\rtpkcs11ecp\\"), "pkcs11:\\rtpkcs11ecp\\");
    EXPECT_EQ(mespro::tokenPathPrefix("pkcs11:\\jcpkcs11\\0002"), "pkcs11:\\jcpkcs11");
    EXPECT_THROW(mespro::tokenPathPrefix("pkcs11"), std::out_of_range);
    EXPECT_EQ(mespro::algorithmName(kGost2001, kCryptoProA), "ECR3410-CP");
    EXPECT_THROW(mespro::algorithmName(kGost2001, "1.2.643.7.1.2.1.2.1"),
                 Gost3410ECParamsUnsupported);
}

TEST_F(MessageProTest, TokenSerialsFromTheTokensInformation) {
    configureToken("rutoken", "00003039", "1234");
    configureToken("etoken", "ET-77", "1234");
    configureToken("pkcs11:\\rtpkcs11ecp", "P11", "1234");
    EXPECT_EQ(mespro::tokenSerial("rutoken:\\0001"), "0000012345");
    EXPECT_EQ(mespro::tokenSerial("etoken:\\0001"), "ET-77");
    EXPECT_EQ(mespro::tokenSerial("pkcs11:\\rtpkcs11ecp\\0001"), "pkcs11:\\rtpkcs11ecp\\0001");
    EXPECT_THROW(mespro::tokenSerial("iKey:\\0001"), KeyStoreNotSelected);
}

TEST_F(MessageProTest, RutokenWithoutSerialDigitsIsAllZeros) {
    configureToken("rutoken", "", "1234");
    EXPECT_EQ(mespro::tokenSerial("rutoken:\\0001"), "0000000000");
}

TEST_F(MessageProTest, TokenPathsKeepOrLoseTheirKeyFileName) {
    configureToken("rutoken", "00003039", "1234");
    configureToken("pkcs11:\\rtpkcs11ecp", "P11", "1234");
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"rutoken:\\0001\\00000001.key", "rutoken:\\0001\\00000001.key"},
        {"pkcs11:\\rtpkcs11ecp\\0002\\00000001.key", "pkcs11:\\rtpkcs11ecp\\0002"},
        {"pkcs11:\\rtpkcs11ecp\\keys\\00000001.key", "pkcs11:\\rtpkcs11ecp\\keys"},
    };
    for (const auto& c : cases) {
        const MessageProContainer container(c.path, true);
        EXPECT_EQ(std::string(container.psePath()), c.expected) << c.path;
        EXPECT_TRUE(container.isToken());
    }
}

TEST_F(MessageProTest, NoTokenAnswersANewContainer) {
    EXPECT_THROW(MessageProContainer("", true), DeviceNotFound);
    EXPECT_THROW(MessageProContainer("", false), KeyStoreNotSelected);
    EXPECT_THROW(MessageProContainer("rutoken:\\0001", true), KeyStoreNotSelected);
}

TEST_F(MessageProTest, SetPinTriesAPseOnAnEmptyTokenAndRefusesAWrongPin) {
    const auto memory = configureToken("rutoken", "00003039", "1234");
    MessageProContainer container("", true);
    EXPECT_EQ(container.id(), "0000012345");
    EXPECT_FALSE(container.isPinSet());
    EXPECT_THROW(container.setPin(u"9999"), InvalidPassword);
    EXPECT_FALSE(container.isPinSet());  // the wrong PIN is forgotten
    container.setPin(u"1234");
    EXPECT_TRUE(container.isPinSet());
    EXPECT_TRUE(std::filesystem::is_empty(memory / "0001"));  // the trial PSE is gone
}

TEST_F(MessageProTest, ANewTokenContainerTakesTheFirstFreePseAndLogsTheTokenOut) {
    const auto memory = configureToken("rutoken", "00003039", "1234");
    {
        MessageProContainer first("", true);
        first.setPin(u"1234");
        first.createNewKey("", 0, kGost2001, kCryptoProA, "messagepro", u"one");
        EXPECT_EQ(std::string(first.psePath()), "rutoken:\\0001");
        EXPECT_EQ(first.keys().size(), 1u);
    }
    MessageProContainer second("", true);
    second.setPin(u"1234");  // the token holds keys now: the PIN opens the first one
    second.createNewKey("", 0, kGost2001, kCryptoProA, "messagepro", u"two");
    EXPECT_EQ(std::string(second.psePath()), "rutoken:\\0002");
    EXPECT_TRUE(std::filesystem::exists(memory / "0002/00000001.key"));
    EXPECT_EQ(second.id(), "0000012345");
    EXPECT_EQ(second.keys().begin()->second->alias(), "0000012345");

    // Opened again in a new session, with the PIN but no password cached:
    // the request fails for the password, with the token logged out, and
    // works once the password is given.
    PasswordManager::instance()->clear();
    MessageProContainer again("rutoken:\\0002", false);
    again.setPin(u"1234");
    again.updateKeysInfo();
    const auto key = again.keys().begin()->second;
    const int logouts = mesprotest::standInCounter("MesproStandIn_LogoutCount");
    RequestExtensions extensions;
    SubjectDN subject;
    subject.commonName = "token";
    EXPECT_THROW(again.createPkcs10(key, subject, extensions, true, Algorithm()), PasswordRequired);
    EXPECT_GT(mesprotest::standInCounter("MesproStandIn_LogoutCount"), logouts);
    again.setKeyPassword(key, u"two");
    EXPECT_FALSE(again.createPkcs10(key, subject, extensions, true, Algorithm()).empty());
}

TEST_F(MessageProTest, ATokenWithKeysAcceptsItsPinAndRefusesAnother) {
    configureToken("rutoken", "00003039", "1234");
    {
        MessageProContainer maker("", true);
        maker.setPin(u"1234");
        maker.createNewKey("", 0, kGost2001, kCryptoProA, "messagepro", u"pw");
    }
    PasswordManager::instance()->clear();
    MessageProContainer container("rutoken:\\0001", false);
    container.setPin(u"1234");
    EXPECT_TRUE(container.isPinSet());
    PasswordManager::instance()->clear();
    EXPECT_THROW(container.setPin(u"0000"), InvalidPassword);
}

TEST_F(MessageProTest, APkcs11PinIsCachedForTheTokenAndItsLibrary) {
    configureToken("pkcs11:\\rtpkcs11ecp", "P11", "1234");
    std::filesystem::create_directories(home() + "/token-P11");
    MessageProContainer container("pkcs11:\\rtpkcs11ecp\\0003", true);
    container.setPin(u"1234");
    EXPECT_EQ(PasswordManager::instance()->get(PasswordType::Pin, "pkcs11:\\rtpkcs11ecp"), "1234");
    EXPECT_EQ(PasswordManager::instance()->get(PasswordType::Pin, "pkcs11:\\rtpkcs11ecp\\0003"),
              "1234");
    EXPECT_THROW(container.importCertificateCrl({}), FunctionNotImplemented);
    EXPECT_THROW(container.certificateList(2), FunctionNotImplemented);
    EXPECT_TRUE(container.certificateList(1).empty());
}

TEST_F(MessageProTest, ATokenContainerIsDescribedByItsPsePathAndNamedByItsToken) {
    configureToken("rutoken", "00003039", "1234");
    {
        MessageProContainer maker("", true);
        maker.setPin(u"1234");
        maker.createNewKey("", 0, kGost2001, kCryptoProA, "messagepro", u"pw");
    }
    const auto provider = createCryptoProvider();
    provider->selectKeyStore(keystore_kind::kMessagePro, "rutoken:\\0001", false);
    const KeyStoreInfo info = provider->getKeyStoreInfo();
    EXPECT_EQ(info.id, "rutoken:\\0001");
    EXPECT_EQ(info.shortName, "0000012345");

    // The page selects the container again by the id it was given.
    provider->forgetKeyStore();
    provider->selectKeyStore(info.type, info.id, false);
    EXPECT_EQ(provider->getKeyStoreInfo().id, info.id);
    EXPECT_EQ(provider->getKeyStoreInfo().shortName, "0000012345");
}

}  // namespace

}  // namespace message_pro_tokens_test
