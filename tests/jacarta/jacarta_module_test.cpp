// The JaCarta tokens over the mock vendor module: the simulated card in a
// vpcd reader, the module driving it through pcsc-lite, and pkcs11-tool,
// the PKCS#11 token classes and the detection as its clients.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "common/algorithm_entries.h"
#include "common/byte_halves.h"
#include "common/hex.h"
#include "common/shared_constants.h"
#include "pki/der.h"
#include "pki/pkcs9_attributes.h"
#include "pki/public_key.h"
#include "pki/x509.h"
#include "signer/pkcs11/cryptotokenep.h"
#include "signer/pkcs11/cryptotokenep2.h"
#include "signer/pkcs11/pkcs11_helper.h"
#include "signer/pkcs11/token_modules.h"
#include "signer/provider/hardware_detection.h"
#include "signer/records/provider_errors.h"
#include "signer/tokens/jacarta.h"
#include "tests/cards/gost_card_key.h"
#include "tests/cards/jacarta_card.h"
#include "tests/cards/pcscd_service.h"
#include "tests/cards/token_card_rules.h"
#include "tests/cards/transcript_matchers.h"
#include "tests/cards/vpcd_client.h"
#include "tests/support/gost_test_ca.h"
#include "tests/support/sanitizer_preload.h"
#include "tests/support/test_support.h"

namespace jacarta_module_test {

namespace {

using cards::JaCartaCard;

const std::string kModuleDir = QUOLT_JACARTA_MODULE_DIR;
const std::string kModule = kModuleDir + "/libjcPKCS11-2.so";
const Bytes kPin = {'1', '2', '3', '4'};
const std::string kSerialHex = "4A43000012345678";
const Algorithm kGost2012(algorithms::kGost3410_2012_256);
const Algorithm kGost2001(algorithms::kGost3410_2001);
const std::string kParamsA(oid::kGost3410_2001CryptoProAParamSet);

class JaCartaModuleIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        reader_ = cards::PcscdService::instance().readerName(client_.port());
        ASSERT_TRUE(cards::PcscdService::waitForCard(reader_, false));
        card_.setPin(kPin);
        setJacarta2Path(kModuleDir.data(), kModuleDir.size());
    }
    void TearDown() override {
        client_.remove();
        EXPECT_TRUE(cards::PcscdService::waitForCard(reader_, false));
        setJacarta2Path(nullptr, 0);
    }
    void insert() {
        client_.insert();
        ASSERT_TRUE(cards::PcscdService::waitForCard(reader_, true)) << client_.lastError();
    }
    testsupport::CommandResult tool(const std::string& arguments) {
        return testsupport::runCommand("env " + testsupport::sanitizerPreloadForOutsideProgram() +
                                       "pkcs11-tool --module " + kModule + " " + arguments +
                                       " 2>&1");
    }

    JaCartaCard card_;
    cards::VpcdClient client_{card_, cards::PcscdService::instance().firstPort()};
    std::string reader_;
};

TEST_F(JaCartaModuleIntegration, Pkcs11ToolListsMakesAndWritesObjects) {
    card_.setSecondGeneration(true);
    insert();
    const auto slots = tool("-L");
    ASSERT_EQ(slots.exitCode, 0) << slots.output;
    EXPECT_NE(slots.output.find(reader_), std::string::npos) << slots.output;
    EXPECT_NE(slots.output.find("JaCarta GOST 2.0"), std::string::npos) << slots.output;
    EXPECT_NE(slots.output.find(kSerialHex), std::string::npos) << slots.output;

    const auto made = tool(
        "--login --pin 1234 --keypairgen --key-type GOSTR3410-2012-256:B "
        "--label 'tool key' --id 0A");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "data.bin", testsupport::bytesOf("stored data"));
    const auto written = tool("--login --pin 1234 --write-object " +
                              (folder / "data.bin").string() + " --type data --label 'tool data'");
    ASSERT_EQ(written.exitCode, 0) << written.output;

    const auto objects = tool("--login --pin 1234 -O");
    ASSERT_EQ(objects.exitCode, 0) << objects.output;
    for (const char* expected : {"Private Key Object", "Public Key Object", "tool key", "0a",
                                 "Data object", "tool data"}) {
        EXPECT_NE(objects.output.find(expected), std::string::npos) << expected << "\n"
                                                                    << objects.output;
    }
    // Everything sits on the applet.
    const auto onCard = card_.objects();
    ASSERT_EQ(onCard.count(1), 1u);
    EXPECT_EQ(onCard.at(1).type, JaCartaCard::kPrivateKey);
    EXPECT_EQ(card_.attribute(1, jacarta::kIdTag), Bytes{0x0A});
    EXPECT_EQ(card_.attribute(2, jacarta::kIdTag), Bytes{0x0A});
    EXPECT_FALSE(card_.sessionOpen());

    const auto refused = tool("--login --pin 9999 -O");
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.output.find("CKR_PIN_INCORRECT"), std::string::npos) << refused.output;
}

TEST_F(JaCartaModuleIntegration, SecondGenerationTokenThroughTheModule) {
    card_.setSecondGeneration(true);
    insert();
    const auto helperBefore = CryptoTokenEP2::helperLibrary();
    auto token = std::make_shared<CryptoTokenEP2>(reader_);
    EXPECT_EQ(token->id(), kSerialHex);
    EXPECT_EQ(token->typeId(), "jacarta_2");
    EXPECT_TRUE(token->hasPin());
    const auto helper = CryptoTokenEP2::helperLibrary();
    ASSERT_NE(helper, nullptr);
    if (helperBefore) {
        EXPECT_EQ(helper, helperBefore);
    }
    std::make_shared<CryptoTokenEP2>(reader_);
    EXPECT_EQ(CryptoTokenEP2::helperLibrary(), helper) << "jckt2 loads once";

    // A key of other software with a blank-ended label, from pkcs11-tool
    // (its "2012-256:B" is the CryptoPro A set, the one set of the token).
    ASSERT_EQ(tool("--login --pin 1234 --keypairgen --key-type GOSTR3410-2012-256:B "
                   "--label 'other key  ' --id 0B")
                  .exitCode,
              0);
    token->setPin(u"1234");
    token->updateKeysInfo();
    ASSERT_EQ(token->keys().count("other key (0B)"), 1u)
        << (token->keys().empty() ? "" : token->keys().begin()->first);

    const auto key = token->createNewKey("mine", 1, kGost2012, kParamsA, "", u"pw");
    const Bytes data = {'d', 'o', 'c'};
    const Bytes signature = token->sign(key, {data}, false).at(0);
    const Bytes publicKey = token->getPublicKey(key).gostKey();
    const auto peer = cards::GostCardKey::fromPublic('A', publicKey);
    EXPECT_TRUE(peer.verify(cards::gostHash2012_256(data), cards::swappedHalves(signature)));

    const auto objectsBefore = card_.objects().size();
    EXPECT_TRUE(token->verifySign(data, signature, publicKey, kGost2012, kParamsA, false));
    Bytes flipped = signature;
    flipped[3] ^= 1;
    EXPECT_FALSE(token->verifySign(data, flipped, publicKey, kGost2012, kParamsA, false));
    EXPECT_EQ(card_.objects().size(), objectsBefore) << "the check leaves nothing on the card";

    // The token's digest engine hashes in the module.
    struct Digest {
        AlgorithmEntry algorithm;
        Bytes expected;
    };
    for (const Digest& test :
         {Digest{algorithms::kGost3411_2012_256, cards::gostHash2012_256(data)},
          Digest{algorithms::kGost3411_94, cards::gostHash94(data)}}) {
        const auto engine = token->digestEngine();
        engine->init(Algorithm(test.algorithm), oid::kGost3411_94CryptoProParamSet);
        engine->update(data);
        EXPECT_EQ(engine->doFinal(false), test.expected) << test.algorithm.name;
    }

    struct Tries {
        bool chipData;
        int expected;
    };
    card_.setPinTries(10, 3);
    for (const Tries& test : {Tries{true, 7}, Tries{false, 16}}) {
        card_.setSecondGeneration(test.chipData);
        EXPECT_EQ(token->pinTries(), test.expected);
    }
}

TEST_F(JaCartaModuleIntegration, FirstGenerationTokenSharesTheCardWithTheModule) {
    insert();
    EXPECT_THROW(CryptoTokenEP2 token(reader_), DeviceNotFound) << "another model";
    auto token = std::make_shared<CryptoTokenEP>(reader_);
    EXPECT_EQ(token->typeId(), "cryptokenep");
    token->setPin(u"1234");
    const auto key = token->createNewKey("ep key", 1, kGost2001, kParamsA, "", u"pw");
    ASSERT_EQ(key->keyNumber(), 1);
    EXPECT_EQ(card_.attribute(1, jacarta::kIdTag), (Bytes{0x00, 0x01}));
    EXPECT_EQ(card_.attribute(2, jacarta::kIdTag), (Bytes{0x00, 0x01}));

    // Signed through the module: the card gets the digest as the token
    // made it, so the module had it reversed.
    const Bytes data = {'e', 'p'};
    card_.clearTranscript();
    const Bytes signature = token->sign(key, {data}, false).at(0);
    const auto peer =
        cards::GostCardKey::fromPublic('A', *card_.attribute(2, jacarta::kPublicValueTag));
    EXPECT_TRUE(peer.verify(cards::gostHash94(data), cards::swappedHalves(signature)));
    EXPECT_EQ(cards::countStarting(
                  card_.transcriptHex(),
                  "80141000220001" + utils::toHex(cards::reversedBytes(cards::gostHash94(data)))),
              1u);

    // CKA_ID is completed by a listing when the module left it out.
    card_.eraseAttribute(1, jacarta::kIdTag);
    card_.eraseAttribute(2, jacarta::kIdTag);
    token->updateKeysInfo();
    EXPECT_EQ(card_.attribute(1, jacarta::kIdTag), (Bytes{0x00, 0x01}));
    EXPECT_EQ(card_.attribute(2, jacarta::kIdTag), (Bytes{0x00, 0x01}));

    // A wrong PIN reports the applet's tries.
    token->forgetPin();
    try {
        token->setPin(u"0000");
        FAIL() << "wrong PIN accepted";
    } catch (const InvalidPassword& e) {
        EXPECT_EQ(e.attemptsLeft(), 9);
    }
    token->setPin(u"1234");

    // A pair whose public key is gone still loses its private key and its
    // meta-information.
    card_.putObject(0x90, JaCartaCard::kData, {{Bytes{0x03, 0x00, 0x00, 0x00}, Bytes{'1'}}});
    card_.removeObject(2);
    token->deleteKey(token->keys().begin()->second);
    const auto left = card_.objects();
    EXPECT_EQ(left.count(1), 0u);
    EXPECT_EQ(left.count(0x90), 0u);
    EXPECT_TRUE(token->keys().empty());
}

TEST_F(JaCartaModuleIntegration, FirstGenerationSignsByCertificateForOpenSsl) {
    insert();
    auto token = std::make_shared<CryptoTokenEP>(reader_);
    token->setPin(u"1234");
    const auto key = token->createNewKey("certified", 1, kGost2001, kParamsA, "", u"pw");
    testsupport::TemporaryFolder folder;
    const auto file = [&](const std::string& name) {
        return testsupport::shellQuoted(folder / name);
    };
    testsupport::writeFile(folder / "public.der", token->subjectPublicKeyInfo(key).encode());
    const Bytes content = testsupport::bytesOf("signed by certificate");
    testsupport::writeFile(folder / "content.bin", content);
    const auto issued = testsupport::certifyCardKey(folder, "gost2001", "ep-user", "0x0601");
    ASSERT_EQ(issued.exitCode, 0) << issued.output;
    const auto written =
        tool("--login --pin 1234 --write-object " + file("user.der") + " --type cert --id 0001");
    ASSERT_EQ(written.exitCode, 0) << written.output;
    const X509 certificate(testsupport::readFile(folder / "user.der"));

    pkcs9::Attributes attributes;
    attributes.addValue("1.2.840.113549.1.9.3", der::encodeOid("1.2.840.113549.1.7.1"));
    attributes.addValue("1.2.840.113549.1.9.4", der::encodeOctetString(cards::gostHash94(content)));
    card_.clearTranscript();
    const auto signedData = token->signByCert(certificate, {attributes}, false);
    ASSERT_EQ(signedData.size(), 1u);
    // The card got the digest of the attributes as computed, reversed once
    // by the module on its way to the applet.
    EXPECT_EQ(cards::countStarting(card_.transcriptHex(),
                                   "80141000220001" + utils::toHex(cards::reversedBytes(
                                                          cards::gostHash94(attributes.encode())))),
              1u);
    testsupport::writeFile(folder / "signature.p7s", signedData[0].encode(true));
    const auto verified = testsupport::verifyCardCms(folder);
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_EQ(testsupport::readFile(folder / "verified.bin"), content);
}

// A key of the "ftcgpk" software: its certificate sits in a data object of
// the same label (four bytes of header, then the certificate's content).
TEST_F(JaCartaModuleIntegration, FtcgpkKeyIsListedByItsCertificateAndSigns) {
    card_.setSecondGeneration(true);
    insert();
    ASSERT_EQ(tool("--login --pin 1234 --keypairgen --key-type GOSTR3410-2012-256:B "
                   "--label ftcgpk --id 01")
                  .exitCode,
              0);
    const Bytes publicKey = *card_.attribute(2, jacarta::kPublicValueTag);
    testsupport::TemporaryFolder folder;
    const PublicKeyInfo info(kGost2012, kParamsA, "1.2.643.7.1.1.2.2",
                             PublicKey(utils::reverseHalves(publicKey)));
    testsupport::writeFile(folder / "public.der", info.encode());
    const auto issued = testsupport::certifyCardKey(folder, "gost2012_256", "ftc-user", "0x0701");
    ASSERT_EQ(issued.exitCode, 0) << issued.output;
    const Bytes certificate = testsupport::readFile(folder / "user.der");
    ASSERT_GT(certificate.size(), 4u);
    // The content of the outer SEQUENCE (a long form of two length bytes).
    Bytes value = {0x00, 0x00, 0x00, 0x00};
    value.insert(value.end(), certificate.begin() + 4, certificate.end());
    card_.putObject(0x95, JaCartaCard::kData,
                    {{Bytes{0x03, 0x00, 0x00, 0x00}, testsupport::bytesOf("ftcgpk")},
                     {jacarta::kPublicValueTag, value}});

    auto token = std::make_shared<CryptoTokenEP2>(reader_);
    token->setPin(u"1234");
    token->updateKeysInfo();
    ASSERT_EQ(token->keys().size(), 1u);
    const auto key = token->keys().begin()->second;
    EXPECT_NE(key->alias().find("ftc-user"), std::string::npos) << key->alias();
    const Bytes data = {'f', 't', 'c'};
    token->cacheKeyPassword(key->alias(), u"");
    const Bytes signature = token->sign(key, {data}, false).at(0);
    const auto peer = cards::GostCardKey::fromPublic('A', publicKey);
    EXPECT_TRUE(peer.verify(cards::gostHash2012_256(data), cards::swappedHalves(signature)));
}

// Detection as a fresh process sees it, with the modules its library path
// and the folder it is handed hold: run by the test below in a child.
TEST(JaCartaDetectionChild, PrintsTheDetectedType) {
    const char* reader = std::getenv("QUOLT_JACARTA_CHILD_READER");
    const char* folder = std::getenv("QUOLT_JACARTA_CHILD_FOLDER");
    if (reader == nullptr || folder == nullptr) {
        GTEST_SKIP() << "skip condition jacarta-child: run by DetectionFollowsTheModulesPresent";
    }
    setJacarta2Path(folder, std::strlen(folder));
    std::cout << "DETECTED " << getHardwareDevice(reader)->cryptoType() << std::endl;
}

TEST_F(JaCartaModuleIntegration, DetectionFollowsTheModulesPresent) {
    card_.setSecondGeneration(true);
    insert();
    testsupport::TemporaryFolder empty;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    struct Case {
        const char* name;
        std::string folder;
        std::string libraryPath;
        std::string expected;
    };
    const Case cases[] = {
        {"both modules in the folder handed over", kModuleDir, empty.path(), "jacarta_2"},
        {"only the first-generation module, on the library path", empty.path(),
         QUOLT_JACARTA_FIRST_ONLY_DIR, "cryptokenep"},
        {"no module anywhere", empty.path(), empty.path(), "jacarta"},
    };
    for (const Case& test : cases) {
        const auto child = testsupport::runCommand(
            "env LD_LIBRARY_PATH=" + testsupport::shellQuoted(test.libraryPath) +
            " QUOLT_JACARTA_CHILD_FOLDER=" + testsupport::shellQuoted(test.folder) +
            " QUOLT_JACARTA_CHILD_READER=" + testsupport::shellQuoted(reader_) + " " +
            testsupport::shellQuoted(self) + " --gtest_filter=JaCartaDetectionChild.* 2>&1");
        EXPECT_NE(child.output.find("DETECTED " + test.expected + "\n"), std::string::npos)
            << test.name << "\n"
            << child.output;
    }
}

}  // namespace

}  // namespace jacarta_module_test
