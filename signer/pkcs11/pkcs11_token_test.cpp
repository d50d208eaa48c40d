/*
 * Runs the PKCS#11 key store against a real SoftHSM2 token, with OpenSSL as the outside judge of
 * its certificates and CMS signatures. The fixture asks for a fresh token, looks up its serial and
 * slot description in the module and builds a SoftHsmToken on them. Foreign keys and data objects
 * are planted with the token's command line tool, behind the store's back, and then observed
 * through listing, numbering and deletion. A second fixture adds a key whose certificate OpenSSL
 * issued from our own request. Tests that use keys set the PIN first, because the login guards
 * that follow take it from the store.
 */
#include "signer/pkcs11/pkcs11_token.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/algorithm_entries.h"
#include "common/code_pages.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "pki/der.h"
#include "pki/x509_errors.h"
#include "signer/keystore/digest_std.h"
#include "signer/keystore/key_meta_info.h"
#include "signer/keystore/verify_sign_engine.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/pkcs11_test_support.h"
#include "tests/support/softhsm.h"
#include "tests/support/test_support.h"

namespace pkcs11_token_test {

namespace {

namespace a = algorithms;
using testsupport::SoftHsm;

using pkcs11test::kRsaCode;
using pkcs11test::kRsaOid;
using pkcs11test::SoftHsmToken;

// The serialized record of a key, in a meta-information block.
KeyMetaInfo blockFor(const std::string& alias, uint8_t keyNumber) {
    // The key number must agree with the place where the block is planted: number 7 goes with
    // CKA_ID 0107 and with the data object labelled "7".
    const TokenKeyRecord record(alias, 7, 0, keyNumber, Algorithm(a::kRsaEncryption), kRsaOid,
                                {{kRsaCode, kRsaOid}}, "softhsm_rsa");
    KeyMetaInfo block;
    block.setData(TokenKeyRecord::serialize(record, TokenKeyRecord::Form::kNew));
    return block;
}

// Gives each test its own store object on the token "token". The members are filled in SetUp, so a
// test body can rely on them being set.
class Pkcs11TokenIntegration : public ::testing::Test {
protected:
    // A skip here also keeps the test body from running, so token_ is not used while it is still
    // null.
    void SetUp() override {
        hsm_ = pkcs11test::freshToken("token");
        if (hsm_ == nullptr || !ca_.ok()) {
            GTEST_SKIP() << "skip condition no-softhsm2: SoftHSM2 or OpenSSL is missing";
        }
        // The store needs both names: tokenInfo matches the reader against the slot description,
        // while sessions are opened on the serial.
        const auto module = Pkcs11::instance(SoftHsm::kModuleName, true);
        serial_ = pkcs11test::tokenIdOfLabel(*module, "token");
        reader_ = pkcs11test::slotDescriptionOfLabel(*module, "token");
        token_ = std::make_shared<SoftHsmToken>(reader_, serial_);
    }

    // setPin tries the PIN on the token at once, so a wrong one throws here and not at the next
    // operation.
    void loginWithPin() { token_->setPin(utils::utf8ToUtf16(SoftHsm::kUserPin)); }

    // A foreign RSA key pair made by pkcs11-tool.
    void plantKeyPair(const std::string& id, const std::string& label) {
        // The id is passed as hex digits. An empty label leaves the option out altogether, which
        // gives the key that must be listed by its id alone.
        const auto result =
            hsm_->tool("token", "--keypairgen --key-type rsa:1024 --id " + id +
                                    (label.empty() ? "" : " --label '" + label + "'"));
        // A failed ASSERT leaves this helper but not the test that called it; the test goes on
        // with the failure recorded.
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }

    // The object is private, so a session sees it after login and not before. The label is put on
    // the command line unquoted and must be a single word.
    void plantData(const std::string& label, const Bytes& value) {
        testsupport::writeFile(ca_.path("data.bin"), value);
        const auto result = hsm_->tool("token", "--write-object " + ca_.path("data.bin") +
                                                    " --type data --private --label " + label);
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }

    std::string labelOfPrivateKey(const Bytes& id) {
        // sessionHelper() is empty outside a login guard, so the guard has to come before the
        // reference and live until the label is read.
        TokenLoginGuard login(token_.get());
        auto& helper = *token_->sessionHelper();
        return helper.readTextAttribute(helper.findKeyObject(id, CKO_PRIVATE_KEY), CKA_LABEL);
    }

    std::vector<std::string> aliases() {
        std::vector<std::string> names;
        // Names are collected in the order of the listing. Expected lists follow byte order:
        // digits, then capitals, then small letters, so "3C" comes first and "broken (0108)" last.
        for (const auto& [alias, key] : token_->updatedKeys()) {
            names.push_back(alias);
        }
        return names;
    }

    // The fixture does not release this pointer; null makes SetUp skip.
    SoftHsm* hsm_ = nullptr;
    pkcs11test::OpenSslCa ca_;
    std::string serial_;
    std::string reader_;
    std::shared_ptr<SoftHsmToken> token_;
};

// Takes one wrong PIN through three states of the store. The steps depend on each other, since the
// flag and the tries set by one step are still in force in the next.
TEST_F(Pkcs11TokenIntegration, WrongPinGivesTriesPinRequiredOrBlocked) {
    // Turns the result of a login into text, so that a success and three kinds of exception can be
    // compared in the same way.
    const auto outcome = [&] {
        try {
            token_->setPin(u"999999");
            return std::string("logged in");
        } catch (const InvalidPassword& e) {
            return "tries " + std::to_string(e.attemptsLeft());
        } catch (const PinRequired&) {
            return std::string("PIN required");
        } catch (const PinBlocked&) {
            return std::string("blocked");
        }
    };
    // The number comes from the test token's triesLeft, which the test sets to 0 further down to
    // get the blocked answer.
    EXPECT_EQ(outcome(), "tries 3");
    token_->setPinToBeChanged(true);
    EXPECT_EQ(outcome(), "PIN required");
    // The failed login cleared the flag itself. Without that the next wrong PIN would again be
    // reported as PinRequired and not by its tries.
    EXPECT_FALSE(token_->isPinToBeChanged());
    token_->triesLeft = 0;
    EXPECT_EQ(outcome(), "blocked");
    // triesLeft is still 0 here, yet the empty PIN is reported by its length and not as blocked.
    EXPECT_THROW(token_->setPin(u""), PinLengthRange);
    // The right PIN logs in although triesLeft is 0: the count explains a failed login and does
    // not forbid one.
    EXPECT_NO_THROW(loginWithPin());
    // A token serial no slot carries.
    SoftHsmToken missing(reader_, "FEDCBA9876543210");
    // Reader name and PIN are both right, so the serial alone causes the failure.
    EXPECT_THROW(missing.setPin(utils::utf8ToUtf16(SoftHsm::kUserPin)), DeviceNotFound);
}

TEST_F(Pkcs11TokenIntegration, TokenInfoOfTheSlotWhoseDescriptionHoldsTheReader) {
    CK_TOKEN_INFO info{};
    token_->tokenInfo(info);
    const auto module = Pkcs11::instance(SoftHsm::kModuleName, true);
    // serialNumber is a fixed field padded with blanks and has no terminating zero, so it is
    // trimmed with its size before the comparison.
    EXPECT_EQ(pkcs11test::trimmedField(info.serialNumber, sizeof info.serialNumber),
              pkcs11test::serialOfLabel(*module, "token"));
    SoftHsmToken nowhere("no such reader", serial_);
    EXPECT_THROW(nowhere.tokenInfo(info), DeviceNotFound);
}

// Puts five keys of different origin on one token and checks the name, the rights and the password
// state that the listing gives them.
TEST_F(Pkcs11TokenIntegration, KeysOfOursOfOthersAndMovedBlocksAreListed) {
    loginWithPin();
    const auto ours = token_->createNewRsaKey("Our key", 3, u"secret", 1024);
    // The token held no key before, so the first number is 1 and the id is 01 01.
    EXPECT_EQ(std::dynamic_pointer_cast<pkcs11::KeyRecord>(ours)->id(), (Bytes{0x01, 0x01}));
    // The label ends in a blank. The expected name "My key (1A2B)" has a single blank before the
    // bracket, so the label's own must not be doubled.
    plantKeyPair("1a2b", "My key ");
    plantKeyPair("3c", "");
    // An older key: plain label, its block in the data object named "7".
    plantKeyPair("0107", "plain");
    plantData("7", blockFor("Moved key", 7).block());
    // A key whose data object holds no block stays a foreign key.
    plantKeyPair("0108", "broken");
    plantData("8", testsupport::bytesOf("not a block"));

    // This listing is also what moves the block of key 7 into its label, so the label check
    // further down depends on it.
    const auto keys = token_->updatedKeys();
    EXPECT_EQ(aliases(), (std::vector<std::string>{"3C", "Moved key", "My key (1A2B)", "Our key",
                                                   "broken (0108)"}));
    EXPECT_TRUE(keys.at("Our key")->isEditable());
    EXPECT_TRUE(keys.at("Our key")->hasPassword());
    // The 3 was given to createNewRsaKey and comes back through the key's record on the token.
    EXPECT_EQ(keys.at("Our key")->systemId(), 3);
    EXPECT_TRUE(keys.at("Moved key")->isEditable());
    // blockFor sets no password state in the block, so the moved key counts as one without a
    // password.
    EXPECT_FALSE(keys.at("Moved key")->hasPassword());
    EXPECT_FALSE(keys.at("My key (1A2B)")->isEditable());
    EXPECT_EQ(keys.at("My key (1A2B)")->signAlgorithm(), Algorithm(a::kRsaEncryption));
    // Keys without a password need none.
    EXPECT_TRUE(token_->isKeyPasswordSet(keys.at("My key (1A2B)")));
    // The moved block now lives in the key's label.
    EXPECT_EQ(labelOfPrivateKey(Bytes{0x01, 0x07}),
              utils::bytesToString(blockFor("Moved key", 7).toBytes()));
    // 1024 bits are 128 bytes, so the modulus must come without a leading zero byte.
    EXPECT_EQ(token_->getRsaPublicKey(keys.at("Our key")).modulus.size(), 128u);
}

TEST_F(Pkcs11TokenIntegration, NewKeysTakeTheSmallestFreeNumber) {
    // Covers a gap ({1, 2, 4} gives 3), no gap, an empty list, a 0 that does not count as a key
    // number ({0, 5} gives 1), and unsorted input with a duplicate ({2, 2, 1} gives 3).
    const struct {
        std::vector<uint8_t> taken;
        uint8_t next;
    } cases[] = {{{1, 2, 4}, 3}, {{1, 2}, 3}, {{}, 1}, {{0, 5}, 1}, {{2, 2, 1}, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(pkcs11::findMinFreeId(c.taken), c.next);
    }
    std::vector<uint8_t> all;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int n = 1; n <= 255; ++n) {
        all.push_back(static_cast<uint8_t>(n));
    }
    EXPECT_THROW(pkcs11::findMinFreeId(all), CardIsFull);

    plantKeyPair("0101", "a");
    plantKeyPair("0102", "b");
    plantKeyPair("0104", "c");
    loginWithPin();
    // getNextKeyId reads the private keys through the current session, so it needs an open guard.
    // Ids 0101, 0102 and 0104 leave 3 as the smallest free number.
    TokenLoginGuard login(token_.get());
    EXPECT_EQ(token_->getNextKeyId(), (Bytes{0x01, 0x03}));
}

TEST_F(Pkcs11TokenIntegration, DeleteKeyRemovesItsObjectsAndNeedsItsPassword) {
    loginWithPin();
    const auto key = token_->createNewRsaKey("Doomed", 0, u"pw", 1024);
    // This certificate belongs to another key pair. The import still files it under our key, and
    // it has to disappear together with that key.
    ASSERT_TRUE(ca_.issueKeyAndCertificate("unrelated", "0x61"));
    token_->importUserCertificate(key, ca_.certificate("unrelated"));
    // Drops the password left from creation, so that the first deletion has none and must refuse.
    token_->forgetKeyPassword("Doomed");
    EXPECT_THROW(token_->deleteKey(key), PasswordRequired);
    token_->cacheKeyPassword("Doomed", u"pw");
    token_->deleteKey(key);
    EXPECT_TRUE(token_->keys().empty());
    EXPECT_TRUE(token_->certificateList(1).empty());
    // Searches the tool's own listing, so that an object left behind counts even if the store
    // would not show it.
    EXPECT_EQ(hsm_->tool("token", "--list-objects").output.find("ID:"), std::string::npos);
}

TEST_F(Pkcs11TokenIntegration, ChangedPinIsCachedForTheNextLogin) {
    loginWithPin();
    token_->changePin(u"24681357");
    // No setPin comes in between, so this login succeeds only if changePin replaced the remembered
    // PIN.
    EXPECT_NO_THROW(token_->updateKeysInfo());
    // A second store has no remembered PIN. It shows that the token itself changed, not just the
    // first store's copy.
    SoftHsmToken fresh(reader_, serial_);
    EXPECT_THROW(fresh.setPin(utils::utf8ToUtf16(SoftHsm::kUserPin)), InvalidPassword);
    EXPECT_NO_THROW(fresh.setPin(u"24681357"));
    // Puts the usual PIN back, so that the token leaves the test with the PIN loginWithPin uses.
    fresh.changePin(utils::utf8ToUtf16(SoftHsm::kUserPin));
}

TEST_F(Pkcs11TokenIntegration, CertificatesImportedListedFoundAndDeleted) {
    loginWithPin();
    const auto key = token_->createNewRsaKey("Holder", 0, u"pw", 1024);
    ASSERT_TRUE(ca_.issueKeyAndCertificate("authority", "0x0203"));
    const Bytes caId = token_->importCertificate(ca_.certificate("authority"), 2);
    // A certificate of list 2 gets its serial number's bytes as id: 0x0203 becomes 02 03. A user
    // certificate takes the id of its key, so serial 0x71 does not show in userId below.
    EXPECT_EQ(caId, (Bytes{0x02, 0x03}));
    ASSERT_EQ(token_->certificateList(2).size(), 1u);

    ASSERT_TRUE(ca_.issueKeyAndCertificate("user", "0x71"));
    const Bytes userId = token_->importUserCertificate(key, ca_.certificate("user"));
    // The second import must replace the first: the list is expected to hold one certificate.
    token_->importUserCertificate(key, ca_.certificate("user"));
    EXPECT_EQ(userId, (Bytes{0x01, 0x01}));
    const auto users = token_->certificateList(1);
    ASSERT_EQ(users.size(), 1u);
    // The label is the category as text. The match includes the blanks of the tool's column
    // layout.
    EXPECT_NE(hsm_->tool("token", "--list-objects --type cert").output.find("label:      1"),
              std::string::npos);
    EXPECT_EQ(token_->findCertificateByKey(key).der(), ca_.certificate("user"));
    EXPECT_EQ(token_->findKeyByCertificate(userId, false)->alias(), "Holder");
    // No key has the id 02 03, so the search fails even though the certificate exists.
    EXPECT_THROW(token_->findKeyByCertificate(caId, true), KeyNotFound);

    token_->deleteUserCertificate(key);
    token_->deleteCertificate(caId, 2);
    EXPECT_TRUE(token_->certificateList(1).empty());
    EXPECT_THROW(token_->deleteCertificate(caId, 2), CertificateNotFound);
}

// Signs the content as the command layer does: signed attributes with the
// content's digest, then the store's CMS signature.
class Pkcs11TokenCmsIntegration : public Pkcs11TokenIntegration {
protected:
    // Our key's request, issued by the OpenSSL CA, planted as its user
    // certificate.
    KeyStore::Key keyWithCertificate() {
        loginWithPin();
        const auto key = token_->createNewRsaKey("Signer", 0, u"pw", 2048);
        RequestExtensions extensions;
        SubjectDN subject;
        subject.commonName = "Token signer";
        const Bytes request =
            token_->createPkcs10(key, subject, extensions, true, Algorithm(a::kSha256));
        const Bytes certificate = ca_.signRequest(request, "signer", "0x5151");
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_FALSE(certificate.empty()) << "OpenSSL refused our request";
        token_->importUserCertificate(key, certificate);
        // The key object was made before the certificate existed, so both are set on it by hand.
        // The number equals the serial the CA was told to use.
        key->setCertificate(X509(Bytes{0x01, 0x01}, certificate));
        key->setExternalKeyId(0x5151);
        return key;
    }

    pkcs9::Attributes attributesOf(const Bytes& content, const AlgorithmEntry& digest) {
        pkcs9::Attributes attributes;
        // CMS demands both attributes, content type and message digest, once there are signed
        // attributes at all.
        attributes.addValue(oid::kContentType, der::encodeOid(oid::kCmsData));
        attributes.addValue(oid::kMessageDigest, der::encodeOctetString(DigestStd().digest(
                                                     content, Algorithm(digest), false, "")));
        return attributes;
    }

    bool opensslVerifies(const SignedData& signedData, const Bytes& content) {
        testsupport::writeFile(ca_.path("content.bin"), content);
        testsupport::writeFile(ca_.path("signature.cms"), signedData.encode(true));
        // The content travels separately through -content. -binary stops OpenSSL from converting
        // line ends, and -purpose any accepts a certificate not issued for mail.
        return testsupport::runCommand("openssl cms -verify -binary -inform DER -in " +
                                       ca_.path("signature.cms") + " -content " +
                                       ca_.path("content.bin") + " -CAfile " + ca_.path("ca.pem") +
                                       " -purpose any -out /dev/null 2>&1")
                   .exitCode == 0;
    }
};

TEST_F(Pkcs11TokenCmsIntegration, SignaturesVerifyInOpenSslInTheOrderAsked) {
    const auto key = keyWithCertificate();
    const std::vector<Bytes> contents{testsupport::bytesOf("first"), testsupport::bytesOf("second"),
                                      testsupport::bytesOf("third")};
    std::vector<pkcs9::Attributes> sets;
    for (const Bytes& content : contents) {
        sets.push_back(attributesOf(content, a::kSha256));
    }
    const auto signatures = token_->cmsSign(key, sets, false);
    ASSERT_EQ(signatures.size(), 3u);
    for (size_t i = 0; i < contents.size(); ++i) {
        SCOPED_TRACE(i);
        // The 32-byte message digest chose SHA-256 for the attribute set.
        EXPECT_EQ(signatures[i].signerInfos().at(0).digestAlgorithm(), Algorithm(a::kSha256));
        EXPECT_TRUE(opensslVerifies(signatures[i], contents[i]));
        // The counter-check: each signature must fail on the next content, with the last one
        // wrapping round to the first (2 + 1 gives 0). Swapped results would show here.
        EXPECT_FALSE(opensslVerifies(signatures[i], contents[(i + 1) % contents.size()]));
    }
    // Only the certificate is given, so the store has to find the private key by itself.
    const auto byCertificate = token_->signByCert(key->certificate(), {sets[1]}, false);
    ASSERT_EQ(byCertificate.size(), 1u);
    EXPECT_TRUE(opensslVerifies(byCertificate[0], contents[1]));
    // A 48-byte digest in the attributes must lead to SHA-384 with the same key.
    const auto sha384 = token_->cmsSign(key, {attributesOf(contents[0], a::kSha384)}, false);
    EXPECT_TRUE(opensslVerifies(sha384.at(0), contents[0]));
    // The token checks RSA signatures with the DigestInfo too, without a PIN.
    const Bytes raw = token_->rawSign(key, {contents[2]}, false, {Algorithm(a::kSha256)}).at(0);
    const RsaPublicKey publicKey = key->certificate().rsaPublicKey();
    // Without a PIN the store cannot log in, so the checks below prove that verification works in
    // a session without login.
    token_->forgetPin();
    EXPECT_TRUE(token_->verifyRsaSign(contents[2], raw, publicKey, Algorithm(a::kSha256)));
    EXPECT_FALSE(token_->verifyRsaSign(contents[1], raw, publicKey, Algorithm(a::kSha256)));
}

TEST_F(Pkcs11TokenCmsIntegration, CmsSignNeedsTheKeysPassword) {
    const auto key = keyWithCertificate();
    token_->forgetKeyPassword("Signer");
    EXPECT_THROW(token_->cmsSign(key, {attributesOf(Bytes{1}, a::kSha256)}, false),
                 PasswordRequired);
    // A password that is present but wrong has to be told apart from a missing one, although the
    // PIN is good in both cases.
    token_->cacheKeyPassword("Signer", u"wrong");
    EXPECT_THROW(token_->cmsSign(key, {attributesOf(Bytes{1}, a::kSha256)}, false),
                 InvalidPassword);
}

TEST_F(Pkcs11TokenIntegration, CmsEncryptionIsRefusedBeforeAnythingIsEncrypted) {
    ASSERT_TRUE(ca_.issueKeyAndCertificate("rsa", "0x10"));
    const std::vector<X509> rsaOnly{X509(ca_.certificate("rsa"))};
    // Only some store types encrypt.
    EXPECT_THROW(token_->cmsEncrypt({Bytes{1}}, rsaOnly, Algorithm(a::kGost28147_89)),
                 FunctionNotImplemented);
    std::vector<std::optional<Bytes>> results(1);
    EXPECT_THROW(token_->cmsDecrypt(results, {Bytes{1}}), FunctionNotImplemented);
    // The type "kamvo" gets this store past the type check, so the calls below reach the checks on
    // recipients.
    SoftHsmToken encrypting(reader_, serial_, "kamvo");
    loginWithPin();
    encrypting.setPin(utils::utf8ToUtf16(SoftHsm::kUserPin));
    EXPECT_THROW(encrypting.cmsEncrypt({Bytes{1}}, {}, Algorithm(a::kGost28147_89)),
                 std::invalid_argument);
    // No GOST recipient: no envelope without recipients.
    EXPECT_THROW(encrypting.cmsEncrypt({Bytes{1}}, rsaOnly, Algorithm(a::kGost28147_89)),
                 std::invalid_argument);
    // Two GOST recipients for a family that cannot wrap one content key for
    // both: refused before any key pair is looked for or made.
    std::vector<X509> gost;
    for (const std::string name : {"gost1", "gost2"}) {
        const auto made = testsupport::runCommand(
            "openssl req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -keyout " +
            ca_.path(name + ".key") + " -subj /CN=" + name + " -days 30 -outform DER -out " +
            ca_.path(name + ".der") + " >/dev/null 2>&1");
        // Not every OpenSSL has the engine. The checks above have already run by then; the skip
        // concerns the ones below.
        if (made.exitCode != 0) {
            GTEST_SKIP() << "skip condition openssl-cannot-make-gost-keys: OpenSSL with the GOST "
                            "engine cannot make a GOST key";
        }
        gost.emplace_back(ca_.certificate(name));
    }
    EXPECT_THROW(encrypting.cmsEncrypt({Bytes{1}}, gost, Algorithm(a::kGost28147_89)),
                 FunctionNotImplemented);
    // One GOST recipient passes the checks and reaches the family's key
    // agreement (which this family lacks for GOST).
    EXPECT_THROW(
        encrypting.cmsEncrypt({Bytes{1}}, {gost[0], rsaOnly[0]}, Algorithm(a::kGost28147_89)),
        UnsupportedAlgorithm);
}

}  // namespace

}  // namespace pkcs11_token_test
