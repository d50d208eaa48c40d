// The Kamvo token over our own PKCS#11 module: the simulated Kamvo card in a
// vpcd reader, libpkcs11-kamvo.so driving it through pcsc-lite, and
// detection and MSKeyKKamvo as its clients. OpenSSL with the GOST engine is
// the other side of every signature and envelope. The module's folder is
// the tests' parameter.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/algorithm_entries.h"
#include "common/code_pages.h"
#include "common/host_settings.h"
#include "pki/crypto/gost3411.h"
#include "pki/der.h"
#include "pki/pkcs9_attributes.h"
#include "pki/x509.h"
#include "platform/registry/registry_file.h"
#include "signer/pkcs11/mskeyk_kamvo.h"
#include "signer/pkcs11/token_modules.h"
#include "signer/provider/hardware_detection.h"
#include "signer/records/apdu_errors.h"
#include "signer/records/provider_errors.h"
#include "signer/tokens/hardware_device.h"
#include "tests/cards/gost_card_key.h"
#include "tests/cards/kamvo_card.h"
#include "tests/cards/pcscd_service.h"
#include "tests/cards/vpcd_client.h"
#include "tests/support/gost_test_ca.h"
#include "tests/support/test_support.h"

namespace kamvo_token_test {

namespace {

const std::string kUserPin = "12345678";
const Algorithm kGost28147(algorithms::kGost28147_89);

// Reaches the key-password check with a password hashed from its cp1251
// bytes, as older software set them.
class OpenKamvo : public MSKeyKKamvo {
public:
    using MSKeyKKamvo::MSKeyKKamvo;

    void setPasswordFromCp1251(const Key& key, const std::u16string& password) {
        TokenLoginGuard login(this);
        const std::string bytes = utils::utf16ToCp1251(password);
        helper().changeKeyPassword(privateKeyHandle(key),
                                   icrypto::gost3411Hash(Bytes(bytes.begin(), bytes.end())),
                                   pkcs11::kKeyPasswordAttempts);
    }
};

class KamvoTokenIntegration : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        setMsKeyKamvoPkcs11Path(GetParam().data(), GetParam().size());
        const cards::PcscdService& service = cards::PcscdService::instance();
        reader_ = service.readerName(service.firstPort());
        ASSERT_TRUE(cards::PcscdService::waitForCard(reader_, false));
        replaceCard();
    }
    void TearDown() override {
        eject();
        setMsKeyKamvoPkcs11Path(nullptr, 0);
    }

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
    // A fresh card (user PIN kUserPin, changed) for the next case.
    void replaceCard() {
        eject();
        client_.reset();
        card_ = std::make_unique<cards::KamvoCard>();
        card_->setUserPin(kUserPin);
        client_ = std::make_unique<cards::VpcdClient>(*card_,
                                                      cards::PcscdService::instance().firstPort());
    }

    std::string reader_;
    std::unique_ptr<cards::KamvoCard> card_;
    std::unique_ptr<cards::VpcdClient> client_;
};

INSTANTIATE_TEST_SUITE_P(BuiltModule, KamvoTokenIntegration,
                         ::testing::Values(std::string(QUOLT_KAMVO_MODULE_DIR)));

// Detection makes the store from the token information: id, PIN states,
// tries and the PIN the token was issued with (a setting).
TEST_P(KamvoTokenIntegration, DetectionReadsTheTokenInformation) {
    testsupport::ScopedHome home;
    struct Case {
        const char* serial;
        int userTries;
        uint8_t pinChangedFlag;
        const char* id;  // nullptr: not formatted
        const char* fullSerial;
    };
    const Case cases[] = {
        {"12345", 10, 1, nullptr, nullptr},
        {"KMV000000042", 10, 0, "000042", "KMV000000042"},
        {"  00ab12cdef00  ", 3, 1, "CDEF00", "00AB12CDEF00"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.serial);
        replaceCard();
        card_->setSerial(test.serial);
        card_->setTries(0x05, test.userTries);
        card_->setPinChangedFlag(test.pinChangedFlag);
        insert();
        if (test.id == nullptr) {
            EXPECT_THROW(getHardwareDevice(reader_), apdu::CardNotFormatted);
            continue;
        }
        const auto store = getHardwareDevice(reader_);
        auto* token = dynamic_cast<MSKeyKKamvo*>(store.get());
        ASSERT_NE(token, nullptr);
        EXPECT_EQ(token->typeId(), "kamvo");
        EXPECT_EQ(token->chipType(), "MSKEY_K");
        EXPECT_EQ(token->version(), 202);
        EXPECT_EQ(token->id(), test.id);
        EXPECT_EQ(token->pkcs11Serial(), test.fullSerial);
        EXPECT_TRUE(token->hasPin());
        EXPECT_EQ(token->pinTries(), test.userTries);
        EXPECT_EQ(token->isPinToBeChanged(), test.pinChangedFlag == 0);
        EXPECT_FALSE(token->isUserPinLocked());
    }

    // The issued PIN is a setting, the factory value without one.
    const auto store = getHardwareDevice(reader_);
    EXPECT_EQ(store->defaultPin(), u"58147069");
    platform::registry::writeString(kHostSettingsKey, kamvo::kDefaultPinValue, "24681357");
    EXPECT_EQ(store->defaultPin(), u"24681357");
}

TEST_P(KamvoTokenIntegration, PinsAndKeyPasswords) {
    testsupport::ScopedHome home;
    // While the PIN is to be changed the issued one is used; a card whose
    // PIN is another asks for it.
    struct PinCase {
        const char* cardPin;
        bool opens;
    };
    for (const PinCase& test : {PinCase{kamvo::kIssuedPin, true}, PinCase{"11223344", false}}) {
        SCOPED_TRACE(test.cardPin);
        replaceCard();
        card_->setUserPin(test.cardPin);
        card_->setPinChangedFlag(0);
        insert();
        MSKeyKKamvo token(reader_);
        ASSERT_TRUE(token.isPinToBeChanged());
        if (test.opens) {
            EXPECT_NO_THROW(token.certificateList(kUserCertificateList));
        } else {
            EXPECT_THROW(token.certificateList(kUserCertificateList), PinRequired);
            EXPECT_FALSE(token.isPinToBeChanged());
        }
    }

    // A wrong PIN otherwise reports the tries the token shows after it.
    replaceCard();
    insert();
    OpenKamvo token(reader_);
    try {
        token.setPin(u"00000000");
        ADD_FAILURE() << "a wrong PIN was taken";
    } catch (const InvalidPassword& e) {
        EXPECT_EQ(e.attemptsLeft(), 9);
    }
    token.setPin(u"12345678");

    // Key passwords: a Cyrillic one set from its cp1251 bytes passes on the
    // second try, which alone counts; one without Cyrillic letters fails at
    // once.
    const auto key = token.createNewKey("ключ", 1, Algorithm(algorithms::kGost3410_2012_256),
                                        "1.2.643.2.2.35.1", "", u"Пароль");
    EXPECT_NO_THROW(token.setKeyPassword(key, u"Пароль"));
    token.setPasswordFromCp1251(key, u"Пароль");
    struct PasswordCase {
        std::u16string password;
        int attemptsLeft;  // 0: accepted
    };
    const PasswordCase passwords[] = {
        {u"Пароль", 0}, {u"wrong", 15}, {u"Неверный", 14}, {u"Пароль", 0}, {u"wrong", 15},
    };
    for (const PasswordCase& test : passwords) {
        SCOPED_TRACE(utils::utf16ToUtf8(test.password));
        if (test.attemptsLeft == 0) {
            EXPECT_NO_THROW(token.setKeyPassword(key, test.password));
            continue;
        }
        try {
            token.setKeyPassword(key, test.password);
            ADD_FAILURE() << "a wrong password was taken";
        } catch (const InvalidPassword& e) {
            EXPECT_EQ(e.attemptsLeft(), test.attemptsLeft);
        }
    }
}

// GOST R 34.10-2012 keys on the card, certified by a test CA: their CMS
// signatures pass OpenSSL, their signatures are checked in the software
// slot, and envelopes go both ways between the token and OpenSSL.
TEST_P(KamvoTokenIntegration, KeysSignAndEncryptWithOpenSsl) {
    insert();
    OpenKamvo token(reader_);
    token.setPin(u"12345678");
    testsupport::TemporaryFolder folder;
    const auto file = [&](const std::string& name) {
        return testsupport::shellQuoted(folder / name);
    };
    const auto openssl = [&](const std::string& arguments) {
        return testsupport::runCommand(testsupport::kGostOpenSsl + arguments + " 2>&1");
    };
    const Bytes content = testsupport::bytesOf("Платёжное поручение № 36\n");
    testsupport::writeFile(folder / "content.bin", content);

    // OpenSSL recipients of the token's envelopes, one of each key kind.
    const auto makePeer = [&](const std::string& name, const std::string& algorithm) {
        const auto made =
            openssl("req -x509 -engine gost -newkey " + algorithm +
                    " -pkeyopt paramset:A -nodes -days 30 -subj /CN=" + name + " -keyout " +
                    file(name + ".key") + " -out " + file(name + ".pem") +
                    " && OPENSSL_CONF=/dev/null openssl x509 -in " + file(name + ".pem") +
                    " -outform DER -out " + file(name + ".der"));
        EXPECT_EQ(made.exitCode, 0) << made.output;
        return X509(testsupport::readFile(folder / (name + ".der")));
    };
    const X509 peer2001 = makePeer("peer2001", "gost2001");
    const X509 peer256 = makePeer("peer256", "gost2012_256");
    const X509 peer512 = makePeer("peer512", "gost2012_512");
    const struct {
        Algorithm algorithm;
        const char* option;
    } ciphers[] = {{kGost28147, "-gost89"},
                   {Algorithm(algorithms::kGost3412_2015M), "-magma-ctr-acpkm-omac"},
                   {Algorithm(algorithms::kGost3412_2015K), "-kuznyechik-ctr-acpkm-omac"}};
    std::vector<X509> cardCertificates;

    struct KeyKind {
        const char* alias;
        Algorithm algorithm;
        std::string paramsOid;
        Bytes (*hash)(const Bytes&);
        const char* serial;
    };
    const KeyKind kinds[] = {
        {"short", Algorithm(algorithms::kGost3410_2012_256), "1.2.643.2.2.35.1",
         cards::gostHash2012_256, "0x3601"},
        {"long", Algorithm(algorithms::kGost3410_2012_512), "1.2.643.7.1.2.1.2.1",
         cards::gostHash2012_512, "0x3602"},
    };
    for (const KeyKind& kind : kinds) {
        SCOPED_TRACE(kind.alias);
        const auto key =
            token.createNewKey(kind.alias, 1, kind.algorithm, kind.paramsOid, "", u"pw");
        testsupport::writeFile(folder / "public.der", token.subjectPublicKeyInfo(key).encode());
        const auto issued =
            testsupport::certifyCardKey(folder, "gost2012_256", kind.alias, kind.serial);
        ASSERT_EQ(issued.exitCode, 0) << issued.output;
        const Bytes der = testsupport::readFile(folder / "user.der");
        token.importUserCertificate(key, der);
        key->setCertificate(X509(der));

        pkcs9::Attributes attributes;
        attributes.addValue("1.2.840.113549.1.9.3", der::encodeOid("1.2.840.113549.1.7.1"));
        attributes.addValue("1.2.840.113549.1.9.4", der::encodeOctetString(kind.hash(content)));
        const auto signedData = token.cmsSign(key, {attributes}, false);
        ASSERT_EQ(signedData.size(), 1u);
        testsupport::writeFile(folder / "signature.p7s", signedData[0].encode(true));
        const auto verified = testsupport::verifyCardCms(folder);
        EXPECT_EQ(verified.exitCode, 0) << verified.output;

        // Raw signatures, checked in the module's software slot.
        const Bytes signature = token.sign(key, {content}, false).at(0);
        const Bytes publicKey = token.getPublicKey(key).gostKey();
        EXPECT_TRUE(
            token.verifySign(content, signature, publicKey, kind.algorithm, kind.paramsOid, false));
        Bytes flipped = signature;
        flipped[5] ^= 1;
        EXPECT_FALSE(
            token.verifySign(content, flipped, publicKey, kind.algorithm, kind.paramsOid, false));

        // OpenSSL's envelopes for this key open on the token, and the
        // token's own for itself, with each cipher.
        const X509 own(der);
        cardCertificates.push_back(own);
        ASSERT_EQ(openssl("x509 -inform DER -in " + file("user.der") + " -out " + file("user.pem"))
                      .exitCode,
                  0);
        for (const auto& cipher : ciphers) {
            SCOPED_TRACE(cipher.option);
            const auto theirs =
                openssl("cms -encrypt -engine gost -binary " + std::string(cipher.option) +
                        " -in " + file("content.bin") + " -outform DER -out " + file("theirs.cms") +
                        " " + file("user.pem"));
            ASSERT_EQ(theirs.exitCode, 0) << theirs.output;
            std::vector<std::optional<Bytes>> results(1);
            token.cmsDecrypt(results, {testsupport::readFile(folder / "theirs.cms")});
            EXPECT_EQ(results[0], content);
            const auto ours = token.cmsEncrypt({content}, {own}, cipher.algorithm);
            std::vector<std::optional<Bytes>> opened(1);
            token.cmsDecrypt(opened, ours);
            EXPECT_EQ(opened[0], content);
        }
    }

    // The token's envelopes for recipients of every kind and mix, a fresh
    // IV per item: each OpenSSL recipient and each card key opens them.
    const struct {
        const char* name;
        Algorithm cipher;
        std::vector<X509> recipients;
        std::vector<std::string> peers;
        bool forCard;
    } envelopes[] = {
        {"one recipient, the token's key transport", kGost28147, {peer256}, {"peer256"}, false},
        {"every key kind",
         kGost28147,
         {peer2001, peer512, cardCertificates[0]},
         {"peer2001", "peer512"},
         true},
        {"Magma",
         Algorithm(algorithms::kGost3412_2015M),
         {peer256, peer512, cardCertificates[1]},
         {"peer256", "peer512"},
         true},
        {"Kuznyechik",
         Algorithm(algorithms::kGost3412_2015K),
         {peer512, cardCertificates[0]},
         {"peer512"},
         true},
    };
    for (const auto& envelope : envelopes) {
        SCOPED_TRACE(envelope.name);
        const auto ours =
            token.cmsEncrypt({content, content}, envelope.recipients, envelope.cipher);
        ASSERT_EQ(ours.size(), 2u);
        EXPECT_NE(EnvelopedData(ours[0]).iv(), EnvelopedData(ours[1]).iv());
        testsupport::writeFile(folder / "ours.cms", ours[1]);
        for (const std::string& peer : envelope.peers) {
            SCOPED_TRACE(peer);
            const auto opened =
                openssl("cms -decrypt -engine gost -binary -inform DER -in " + file("ours.cms") +
                        " -recip " + file(peer + ".pem") + " -inkey " + file(peer + ".key") +
                        " -out " + file("opened.bin"));
            EXPECT_EQ(opened.exitCode, 0) << opened.output;
            EXPECT_EQ(testsupport::readFile(folder / "opened.bin"), content);
        }
        std::vector<std::optional<Bytes>> opened(2);
        token.cmsDecrypt(opened, ours);
        const std::vector<std::optional<Bytes>> expected =
            envelope.forCard ? std::vector<std::optional<Bytes>>{content, content}
                             : std::vector<std::optional<Bytes>>(2);
        EXPECT_EQ(opened, expected);
    }

    // Refused before the card sees anything: a cipher of another kind, and
    // a GOST R 34.10-2001 key, which has no KExp15.
    card_->clearTranscript();
    EXPECT_THROW(token.cmsEncrypt({content}, {peer256}, Algorithm(algorithms::kGost3410_2012_256)),
                 UnsupportedAlgorithm);
    EXPECT_THROW(
        token.cmsEncrypt({content}, {peer256, peer2001}, Algorithm(algorithms::kGost3412_2015M)),
        UnsupportedAlgorithm);
    EXPECT_TRUE(card_->transcriptHex().empty());
}

}  // namespace

}  // namespace kamvo_token_test
