// The Rutoken tokens over the stand-in of the vendor module: the object
// applet's card in a vpcd reader named like a Rutoken reader, the module
// "rtpkcs11ecp" driving it through pcsc-lite, and detection and the token
// classes as its clients.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/algorithm_entries.h"
#include "common/byte_halves.h"
#include "common/hex.h"
#include "common/shared_constants.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pki/cms_enveloped_data.h"
#include "pki/der.h"
#include "pki/pkcs9_attributes.h"
#include "pki/public_key.h"
#include "pki/x509.h"
#include "signer/pkcs11/digest_pkcs11.h"
#include "signer/pkcs11/pkcs11_helper.h"
#include "signer/pkcs11/rutoken_ecp.h"
#include "signer/pkcs11/token_modules.h"
#include "signer/provider/hardware_detection.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/kamvo_digest_session.h"
#include "signer/tokens/hardware_device.h"
#include "signer/tokens/jacarta.h"
#include "signer/tokens/rutoken.h"
#include "tests/cards/gost_card_key.h"
#include "tests/cards/jacarta_card.h"
#include "tests/cards/pcscd_service.h"
#include "tests/cards/token_card_rules.h"
#include "tests/cards/vpcd_client.h"
#include "tests/support/gost_test_ca.h"
#include "tests/support/sanitizer_preload.h"
#include "tests/support/test_support.h"

namespace rutoken_module_test {

namespace {

using cards::JaCartaCard;

const std::vector<std::string> kFriendlyNames = {"Aktiv Rutoken ECP"};
const Bytes kSerial = {0x52, 0x54, 0x00, 0x00, 0x00, 0x00, 0x30, 0x39};
const Bytes kPin = {'1', '2', '3', '4', '5', '6'};
const Algorithm kGost2012(algorithms::kGost3410_2012_256);
const std::string kParamsA(oid::kGost3410_2001CryptoProAParamSet);

// Exposes the session-key steps that CMS encryption uses.
class OpenRuToken2 : public RuToken2 {
public:
    using RuToken2::encrypt;
    using RuToken2::RuToken2;
    using RuToken2::subjectPublicKeyInfo;
};

class RuTokenModuleIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        cards::PcscdService& service = cards::PcscdService::instance(kFriendlyNames);
        port_ = service.readers().at(0).port;
        reader_ = service.readerName(port_);
        card_ = std::make_unique<JaCartaCard>(kSerial);
        card_->setPin(kPin);
        client_ = std::make_unique<cards::VpcdClient>(*card_, port_);
    }
    void TearDown() override { eject(); }

    void insert() {
        client_->insert();
        ASSERT_TRUE(cards::PcscdService::waitForCard(reader_, true)) << client_->lastError();
    }
    void eject() {
        if (client_ && client_->inserted()) {
            client_->remove();
            EXPECT_TRUE(cards::PcscdService::waitForCard(reader_, false));
        }
    }
    // A fresh card for the next case.
    void replaceCard() {
        eject();
        client_.reset();
        card_ = std::make_unique<JaCartaCard>(kSerial);
        card_->setPin(kPin);
        client_ = std::make_unique<cards::VpcdClient>(*card_, port_);
    }

    uint16_t port_ = 0;
    std::string reader_;
    std::unique_ptr<JaCartaCard> card_;
    std::unique_ptr<cards::VpcdClient> client_;
};

TEST_F(RuTokenModuleIntegration, DetectionMakesTheClassOfTheChipData) {
    struct Case {
        const char* chipData;  // the answer to 00 CA 01 89
        bool pinToBeChanged;
        DeviceInfo expected;
    };
    const Case cases[] = {
        {"00360000170290 00", false, {"rutoken_2100", "RUTOKEN_ECP_2", 402}},
        {"003B0000180290 00", true, {"rutoken_3000", "RUTOKEN_ECP_2", 403}},
        {"003C00001B0290 00", false, {"rutoken_3", "RUTOKEN_ECP_3", 501}},
        {"004100001E0290 00", false, {"rutoken_3220", "RUTOKEN_ECP_3", 502}},
        {"00200000170290 00", false, {"rutoken_2", "RUTOKEN_ECP_2", 401}},
        // Not of the second family: the token driven by APDUs.
        {"00360000170390 00", false, {"rutoken", "RUTOKEN_ECP", 101}},
        {"6D00", false, {"rutoken", "RUTOKEN_ECP", 101}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.chipData);
        replaceCard();
        std::string chipData = test.chipData;
        std::erase(chipData, ' ');
        card_->answer("00CA0189", chipData);
        card_->answer("00CA0183", "190000009000");
        card_->answer("00CA0181", utils::toHex(kSerial) + "9000");
        card_->setPinToBeChanged(test.pinToBeChanged);
        insert();
        const auto store = getHardwareDevice(reader_);
        const auto& device = dynamic_cast<HardwareDevice&>(*store);
        EXPECT_EQ(device.typeId(), test.expected.typeId);
        EXPECT_EQ(device.chipType(), test.expected.chipType);
        EXPECT_EQ(device.version(), test.expected.version);
        EXPECT_EQ(store->id(), "0000012345");
        EXPECT_TRUE(store->hasPin());
        EXPECT_EQ(store->isPinToBeChanged(), test.pinToBeChanged);
    }
}

TEST_F(RuTokenModuleIntegration, SecondFamilyTokenThroughTheModule) {
    insert();
    auto token = std::make_shared<OpenRuToken2>(reader_);
    EXPECT_EQ(token->pkcs11Serial(), "00003039");

    // The user PIN's tries from one VERIFY without data.
    struct Tries {
        const char* answer;
        int expected;  // -1: PinBlocked
    };
    for (const Tries& test : {Tries{"9000", 16}, Tries{"63C5", 5}, Tries{"6983", -1}}) {
        card_->answer("00200002", test.answer);
        if (test.expected < 0) {
            EXPECT_THROW(token->pinTries(), PinBlocked);
        } else {
            EXPECT_EQ(token->pinTries(), test.expected) << test.answer;
        }
    }

    // Hashing goes to our own module when it is in its folder, else to the
    // vendor's on the token's slot; both give the same digest.
    testsupport::TemporaryFolder emptyFolder;
    struct Hashing {
        std::string kamvoFolder;
        bool byKamvo;
    };
    const Bytes text = testsupport::bytesOf("hashed by a module");
    for (const Hashing& test :
         {Hashing{emptyFolder.path(), false}, Hashing{QUOLT_KAMVO_MODULE_DIR, true}}) {
        SCOPED_TRACE(test.kamvoFolder);
        setMsKeyKamvoPkcs11Path(test.kamvoFolder.data(), test.kamvoFolder.size());
        detail::setKamvoDigestSession(0);
        const auto engine = token->digestEngine();
        EXPECT_EQ(dynamic_cast<DigestKamvo*>(engine.get()) != nullptr, test.byKamvo);
        EXPECT_EQ(dynamic_cast<DigestPkcs11*>(engine.get()) != nullptr, !test.byKamvo);
        EXPECT_EQ(engine->digest(text, Algorithm(algorithms::kGost3411_2012_256), false, ""),
                  cards::gostHash2012_256(text));
    }
    setMsKeyKamvoPkcs11Path(nullptr, 0);

    // Refused before the token sees anything.
    token->setPin(u"123456");
    card_->clearTranscript();
    EXPECT_THROW(token->createNewRsaKey("rsa", 1, u"pw", 2000), std::invalid_argument);
    EXPECT_THROW(token->createNewRsaKey("rsa", 1, u"pw", 8192), std::invalid_argument);
    const auto key = std::make_shared<pkcs11::KeyRecord>(
        "rsa", 1, Algorithm(algorithms::kRsaEncryption), "1.2.840.113549.1.1.1",
        TokenKeyRecord::ParamSetMap{{0x10, "1.2.840.113549.1.1.1"}}, "rutoken_2", Bytes{1, 1});
    EXPECT_THROW(token->rsaSign(key, {Bytes{'a'}, Bytes{'b'}}, {Algorithm(algorithms::kSha256)}),
                 std::out_of_range);
    EXPECT_TRUE(card_->transcript().empty());
    Bytes iv(8, 0);
    EXPECT_THROW(token->encrypt(0, Bytes(8, 0), iv, Algorithm(algorithms::kGost3412_2015K)),
                 UnsupportedAlgorithm);

    // GOST R 34.10-2012 keys made through the module sign for OpenSSL and
    // are checked without login.
    struct KeyKind {
        const char* alias;
        Algorithm algorithm;
        std::string paramsOid;
        Bytes (*hash)(const Bytes&);
    };
    const KeyKind kinds[] = {
        {"mine", kGost2012, kParamsA, cards::gostHash2012_256},
        {"long", Algorithm(algorithms::kGost3410_2012_512), "1.2.643.7.1.2.1.2.1",
         cards::gostHash2012_512},
    };
    for (const KeyKind& kind : kinds) {
        SCOPED_TRACE(kind.alias);
        const auto mine =
            token->createNewKey(kind.alias, 1, kind.algorithm, kind.paramsOid, "", u"pw");
        const Bytes data = {'d', 'o', 'c'};
        const Bytes signature = token->sign(mine, {data}, false).at(0);
        const Bytes publicKey = token->getPublicKey(mine).gostKey();
        const auto peer = cards::GostCardKey::fromPublic('A', publicKey);
        EXPECT_TRUE(peer.verify(kind.hash(data), cards::swappedHalves(signature)));
        EXPECT_TRUE(
            token->verifySign(data, signature, publicKey, kind.algorithm, kind.paramsOid, false));
        Bytes flipped = signature;
        flipped[7] ^= 1;
        EXPECT_FALSE(
            token->verifySign(data, flipped, publicKey, kind.algorithm, kind.paramsOid, false));
    }
}

// CMS encryption on the store with OpenSSL as the other party: an envelope
// for two recipients whose keys OpenSSL made opens with "openssl cms
// -decrypt" for each, with every content cipher, and one that OpenSSL makes
// for the token's own certified key opens through the store. For GOST
// 28147-89 content, key agreement, key wrap and the cipher all run in the
// module and on the card.
TEST_F(RuTokenModuleIntegration, CmsEnvelopesOpenOnBothSidesWithOpenSsl) {
    insert();
    auto token = std::make_shared<OpenRuToken2>(reader_);
    token->setPin(u"123456");
    testsupport::TemporaryFolder folder;
    const auto file = [&](const std::string& name) {
        return testsupport::shellQuoted(folder / name);
    };
    const Bytes content = testsupport::bytesOf("enveloped for two GOST recipients");
    const Algorithm gost28147(algorithms::kGost28147_89);

    std::vector<X509> recipients;
    for (const std::string name : {"first", "second"}) {
        const auto made = testsupport::runCommand(
            testsupport::kGostOpenSsl + "req -engine gost -x509 -newkey gost2012_256 -pkeyopt " +
            "paramset:A -nodes -keyout " + file(name + ".key") + " -subj /CN=" + name +
            " -days 30 -outform DER -out " + file(name + ".der") + " 2>&1");
        ASSERT_EQ(made.exitCode, 0) << made.output;
        recipients.emplace_back(testsupport::readFile(folder / (name + ".der")));
    }
    // Only GOST recipients get the key; none at all is refused before the
    // token is asked.
    const auto rsaMade = testsupport::runCommand(
        testsupport::kGostOpenSsl + "req -x509 -newkey rsa:2048 -nodes -keyout " + file("rsa.key") +
        " -subj /CN=rsa -days 30 -outform DER -out " + file("rsa.der") + " 2>&1");
    ASSERT_EQ(rsaMade.exitCode, 0) << rsaMade.output;
    const X509 rsaRecipient(testsupport::readFile(folder / "rsa.der"));
    EXPECT_THROW(token->cmsEncrypt({content}, {rsaRecipient}, gost28147), std::invalid_argument);
    recipients.push_back(rsaRecipient);
    // The GOST R 34.12-2015 ciphers are written with KExp15 in software, as
    // OpenSSL writes them.
    for (const Algorithm& cipher : {gost28147, Algorithm(algorithms::kGost3412_2015M),
                                    Algorithm(algorithms::kGost3412_2015K)}) {
        SCOPED_TRACE(cipher.name());
        const auto envelopes = token->cmsEncrypt({content}, recipients, cipher);
        ASSERT_EQ(envelopes.size(), 1u);
        EXPECT_EQ(EnvelopedData(envelopes[0]).recipientInfos().size(), 2u);
        testsupport::writeFile(folder / "ours.der", envelopes[0]);
        for (const std::string name : {"first", "second"}) {
            SCOPED_TRACE(name);
            const auto opened = testsupport::runCommand(
                testsupport::kGostOpenSsl + "cms -decrypt -engine gost -binary -inform DER -in " +
                file("ours.der") + " -recip " + file(name + ".der") + " -inkey " +
                file(name + ".key") + " -out " + file(name + ".out") + " 2>&1");
            EXPECT_EQ(opened.exitCode, 0) << opened.output;
            EXPECT_EQ(testsupport::readFile(folder / (name + ".out")), content);
        }
    }

    // OpenSSL's envelope for the token's key, certified by a test CA.
    const auto mine = token->createNewKey("mine", 1, kGost2012, kParamsA, "", u"pw");
    const PublicKeyInfo info = token->subjectPublicKeyInfo(mine);
    testsupport::writeFile(folder / "public.der", info.encode());
    const auto issued = testsupport::certifyCardKey(folder, "gost2012_256", "token-user", "0x0901");
    ASSERT_EQ(issued.exitCode, 0) << issued.output;
    token->importUserCertificate(mine, testsupport::readFile(folder / "user.der"));
    testsupport::writeFile(folder / "content.bin", content);
    const auto sealed = testsupport::runCommand(
        testsupport::kGostOpenSsl + "cms -encrypt -engine gost -gost89 -binary -in " +
        file("content.bin") + " -outform DER -out " + file("theirs.der") + " -inform DER " +
        file("user.der") + " 2>&1");
    ASSERT_EQ(sealed.exitCode, 0) << sealed.output;
    // A result already filled is left as it is.
    const Bytes theirs = testsupport::readFile(folder / "theirs.der");
    std::vector<std::optional<Bytes>> results = {Bytes{}, std::nullopt};
    token->cmsDecrypt(results, {theirs, theirs});
    EXPECT_EQ(results[0], Bytes{});
    EXPECT_EQ(results[1], content);
}

// RFC 7836's example of VKO GOST R 34.10-2012 with GOST R 34.11-2012-256
// (512-bit keys on the TC26 set A): the card holds d_A, the peer is Q_B,
// and the module's key from the derivation block is the RFC's KEK. The
// numbers are little-endian, as the RFC and PKCS#11 give them.
TEST_F(RuTokenModuleIntegration, KeyAgreementGivesRfc7836Kek) {
    Bytes dA = utils::fromHex(
        "c990ecd972fce84ec4db022778f50fcac726f46708384b8d458304962d7147f8"
        "c2db41cef22c90b102f2968404f9b9be6d47c79692d81826b32b8daca43cb667");
    std::reverse(dA.begin(), dA.end());
    card_->addKeyPair(1, cards::GostCardKey::fromPrivate('A', dA, true), 'A', true);
    card_->setAttribute(1, jacarta::kIdTag, Bytes{0x01});
    insert();
    const Bytes qB = utils::fromHex(
        "192fe183b9713a077253c72c8735de2ea42a3dbc66ea317838b65fa32523cd5e"
        "fca974eda7c863f4954d1147f1f2b25c395fce1c129175e876d132e94ed5a651"
        "04883b414c9b592ec4dc84826f07d0b6d9006dda176ce48c391e3f97d102e03b"
        "b598bf132a228a45f7201aba08fc524a2d77e43a362ab022ad4028f75bde3b79");
    const Bytes ukm = utils::fromHex("1d80603c8544c727");

    pkcs11::Helper session(Pkcs11::instance(pkcs11::ruTokenEcpModulePath(), true), "00003039",
                           pkcs11::LoginType::kUser, kPin);
    const CK_OBJECT_HANDLE privateKey = session.findKeyObject(Bytes{0x01}, CKO_PRIVATE_KEY);
    Bytes params = rutoken::deriveParams(qB, ukm);
    CK_MECHANISM mechanism{CKM_GOSTR3410_12_DERIVE, params.data(),
                           static_cast<CK_ULONG>(params.size())};
    const CK_OBJECT_HANDLE kek =
        session.createSessionKey(privateKey, mechanism, "1.2.643.7.1.2.5.1.1",
                                 Algorithm(algorithms::kGost28147_89), pkcs11::Template());
    EXPECT_EQ(session.readAttribute(kek, CKA_VALUE),
              utils::fromHex("c9a9a77320e2cc559ed72dce6f47e2192ccea95fa648670582c054c0ef36c221"));
}

// The first-generation token hands certificates and signing by certificate
// to its PKCS#11 view: a key pair on the card, its certificate from a test
// CA written with pkcs11-tool, and a CMS signature OpenSSL accepts.
TEST_F(RuTokenModuleIntegration, FirstGenerationSignsByCertificateThroughItsPkcs11View) {
    card_->answer("00CA0189", "6D00");
    card_->answer("00CA0183", "190000009000");
    card_->answer("00CA0181", utils::toHex(kSerial) + "9000");
    // The card's own security state and PIN check of the APDU-driven class.
    card_->answer("80400000", "9000");
    card_->answer("00200002", "9000");
    card_->addKeyPair(1, 'A');
    card_->setAttribute(1, jacarta::kIdTag, Bytes{0x01});
    card_->setAttribute(2, jacarta::kIdTag, Bytes{0x01});
    insert();

    const Bytes publicKey = *card_->attribute(2, jacarta::kPublicValueTag);
    testsupport::TemporaryFolder folder;
    const auto file = [&](const std::string& name) {
        return testsupport::shellQuoted(folder / name);
    };
    const PublicKeyInfo info(Algorithm(algorithms::kGost3410_2001), kParamsA,
                             std::string(oid::kGost3411_94CryptoProParamSet),
                             PublicKey(utils::reverseHalves(publicKey)));
    testsupport::writeFile(folder / "public.der", info.encode());
    const Bytes content = testsupport::bytesOf("signed by certificate on a Rutoken");
    testsupport::writeFile(folder / "content.bin", content);
    const auto issued = testsupport::certifyCardKey(folder, "gost2001", "rutoken-user", "0x0801");
    ASSERT_EQ(issued.exitCode, 0) << issued.output;
    const auto written = testsupport::runCommand(
        "env " + testsupport::sanitizerPreloadForOutsideProgram() +
        "pkcs11-tool --module librtpkcs11ecp.so --login --pin 123456 --write-object " +
        file("user.der") + " --type cert --id 01 2>&1");
    ASSERT_EQ(written.exitCode, 0) << written.output;
    const X509 certificate(testsupport::readFile(folder / "user.der"));

    RuToken token(reader_);
    token.setPin(u"123456");
    const auto listed = token.certificateList(kUserCertificateList);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].der(), certificate.der());

    pkcs9::Attributes attributes;
    attributes.addValue("1.2.840.113549.1.9.3", der::encodeOid("1.2.840.113549.1.7.1"));
    attributes.addValue("1.2.840.113549.1.9.4", der::encodeOctetString(cards::gostHash94(content)));
    const auto signedData = token.signByCert(certificate, {attributes}, false);
    ASSERT_EQ(signedData.size(), 1u);
    testsupport::writeFile(folder / "signature.p7s", signedData[0].encode(true));
    const auto verified = testsupport::verifyCardCms(folder);
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_EQ(testsupport::readFile(folder / "verified.bin"), content);
}

}  // namespace

}  // namespace rutoken_module_test
