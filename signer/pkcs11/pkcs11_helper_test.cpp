/*
 * Drives the helper against a SoftHSM2 token, and checks the name and mechanism mappings without
 * one. The fixture gets a token, loads the module and reads the token's serial; plant then writes
 * key files and certificates to the token with the external tool, and open returns a helper logged
 * in as the user. Objects thus reach the token by a path the helper does not know of, which is
 * what lets the tests tell a real search from a cached answer. Integration tests are skipped when
 * the token or the OpenSSL CA is not available.
 */
#include "signer/pkcs11/pkcs11_helper.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/algorithm_entries.h"
#include "common/byte_halves.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pki/x509_errors.h"
#include "signer/keystore/key_meta_info.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/pkcs11_test_support.h"
#include "tests/support/softhsm.h"
#include "tests/support/test_support.h"

namespace pkcs11_helper_test {

namespace {

namespace a = algorithms;
using pkcs11::Helper;
using pkcs11::LoginType;
using testsupport::SoftHsm;

// The last id row shows the cut to the low byte: 0x105 loses its 0x100 and gives "5", the same
// text as key number 5.
TEST(Pkcs11HelperNames, KeyIdHexAndMechanisms) {
    const struct {
        unsigned number;
        const char* hex;
    } ids[] = {{5, "5"}, {10, "a"}, {26, "1a"}, {255, "ff"}, {0x105, "5"}};
    for (const auto& c : ids) {
        EXPECT_EQ(pkcs11::keyIdHex(c.number), c.hex);
    }
    // The 2001 and the 2012-256 entries expect the same mechanism number, while the 512-bit entry
    // has its own. Both RSA entries, with and without a digest, lead to the one RSA generator.
    const struct {
        AlgorithmEntry algorithm;
        CK_MECHANISM_TYPE mechanism;
    } generation[] = {
        {a::kGost3410_2001, 0x1200},
        {a::kGost3410_2012_256WithGost3411_2012_256, 0x1200},
        {a::kGost3410_2012_512, CKM_GOSTR3410_512_KEY_PAIR_GEN},
        {a::kSha256WithRsa, CKM_RSA_PKCS_KEY_PAIR_GEN},
        {a::kRsaEncryption, CKM_RSA_PKCS_KEY_PAIR_GEN},
    };
    // SCOPED_TRACE puts the entry's name into a failure message, since the mechanism numbers alone
    // would not tell which row broke.
    for (const auto& c : generation) {
        SCOPED_TRACE(std::string(c.algorithm.name));
        EXPECT_EQ(pkcs11::keyPairGenAlgorithm(Algorithm(c.algorithm)), c.mechanism);
    }
    // A digest entry has no key pair, so it must throw and not fall through to some default
    // mechanism.
    EXPECT_THROW(pkcs11::keyPairGenAlgorithm(Algorithm(a::kGost3411_94)), UnsupportedAlgorithm);
    EXPECT_EQ(pkcs11::keyTypeByEncryptionAlgorithm(Algorithm(a::kGost3412_2015M)), CKK_KAMVO_MAGMA);
    EXPECT_EQ(pkcs11::keyTypeByEncryptionAlgorithm(Algorithm(a::kGost3412_2015K)), CKK_KUZNYECHIK);
    EXPECT_EQ(pkcs11::keyTypeByEncryptionAlgorithm(Algorithm(a::kGost28147_89)), CKK_GOST28147);
    EXPECT_THROW(pkcs11::keyTypeByEncryptionAlgorithm(Algorithm(a::kSha256)), UnsupportedAlgorithm);
}

// A token with a user key pair and its certificate planted by pkcs11-tool.
class Pkcs11HelperIntegration : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so the bodies may use hsm_ and
    // module_ without a null check.
    void SetUp() override {
        hsm_ = pkcs11test::freshToken("helper");
        if (hsm_ == nullptr || !ca_.ok()) {
            GTEST_SKIP() << "skip condition no-softhsm2: SoftHSM2 or OpenSSL is missing";
        }
        // With reuse set, the tests of this process share one loaded module. The serial is read
        // through that module, so it has to come second.
        module_ = Pkcs11::instance(SoftHsm::kModuleName, true);
        serial_ = pkcs11test::tokenIdOfLabel(*module_, "helper");
    }

    // Each call opens a further session with its own key cache. Tests use a second helper to see
    // the token's state without what the first one remembers.
    std::shared_ptr<Helper> open() {
        return std::make_shared<Helper>(module_, serial_, LoginType::kUser,
                                        testsupport::bytesOf(SoftHsm::kUserPin));
    }

    // The id is hexadecimal text without a prefix. It becomes the object id on the token and, with
    // "0x" in front, the serial number of the certificate. The ASSERT macros need the void return
    // and end this function, not the calling test.
    void plant(const std::string& name, const std::string& id, bool withCertificate = true) {
        ASSERT_TRUE(ca_.issueKeyAndCertificate(name, "0x" + id));
        for (const auto& [file, type] :
             {std::pair{name + ".key.der", "privkey"}, std::pair{name + ".pub.der", "pubkey"},
              std::pair{name + ".der", "cert"}}) {
            // The type is a plain character pointer, so it is made a string first; comparing the
            // pointers would compare addresses.
            if (!withCertificate && std::string(type) == "cert") {
                continue;
            }
            const auto result =
                hsm_->tool("helper", "--write-object " + ca_.path(file) + " --type " + type +
                                         " --id " + id + " --label " + name);
            ASSERT_EQ(result.exitCode, 0) << result.output;
        }
    }

    SoftHsm* hsm_ = nullptr;
    pkcs11test::OpenSslCa ca_;
    std::shared_ptr<Pkcs11> module_;
    std::string serial_;
};

// The id 00 01 05 matches nothing as it stands, so it is tried again as 01 05, the planted id. The
// id 01 06 has no leading zero to drop and ends in KeyNotFound.
TEST_F(Pkcs11HelperIntegration, KeyObjectsAreFoundWithoutLeadingZerosAndOncePerSession) {
    plant("five", "0105", false);
    const auto helper = open();
    const CK_OBJECT_HANDLE key = helper->findKeyObject(Bytes{0x00, 0x01, 0x05}, CKO_PRIVATE_KEY);
    EXPECT_EQ(helper->findKeyObject(Bytes{0x01, 0x05}, CKO_PRIVATE_KEY), key);
    EXPECT_THROW(helper->findKeyObject(Bytes{0x01, 0x06}, CKO_PRIVATE_KEY), KeyNotFound);
    // Gone from the token, the key is still answered from the session's
    // cache: the second lookup made no search.
    const CK_OBJECT_HANDLE publicKey = helper->findKeyObject(Bytes{0x01, 0x05}, CKO_PUBLIC_KEY);
    // The tool deletes the object in another process, so this helper gets no notice and its cache
    // entry stays.
    ASSERT_EQ(hsm_->tool("helper", "--delete-object --type pubkey --id 0105").exitCode, 0);
    EXPECT_EQ(helper->findKeyObject(Bytes{0x01, 0x05}, CKO_PUBLIC_KEY), publicKey);
    // A new helper starts with an empty cache, so its lookup has to search the token.
    EXPECT_THROW(open()->findKeyObject(Bytes{0x01, 0x05}, CKO_PUBLIC_KEY), KeyNotFound);
}

TEST_F(Pkcs11HelperIntegration, PrivateKeyOfACertificateByIdPublicKeyOrIssuerAndSerial) {
    plant("owner", "0a01");
    const X509 certificate(ca_.certificate("owner"));
    const auto helper = open();
    // This handle, found by id, is the yardstick for the other three ways to the same key.
    const CK_OBJECT_HANDLE key = helper->findKeyObject(Bytes{0x0a, 0x01}, CKO_PRIVATE_KEY);
    EXPECT_EQ(helper->findPrivateKey(X509(Bytes{0x0a, 0x01}, certificate.der())), key);
    // An id the token does not know: found through the RSA public key.
    EXPECT_EQ(helper->findPrivateKey(X509(Bytes{0x77}, certificate.der())), key);
    EXPECT_EQ(helper->findPrivateKey(certificate.publicKey(0)), key);
    // The planted certificate has category 0; as a user certificate it is
    // found by issuer and serial.
    EXPECT_THROW(helper->findPrivateKey(certificate.issuer(), certificate.serial()), KeyNotFound);
    helper->importCertificate(Bytes{0x0a, 0x01}, "a01", certificate.der(),
                              pkcs11::kUserCertificateCategory, true);
    EXPECT_EQ(helper->findPrivateKey(certificate.issuer(), certificate.serial()), key);
    // The planted serial is 0a 01, so a right issuer with the serial 01 must not match.
    EXPECT_THROW(helper->findPrivateKey(certificate.issuer(), Bytes{0x01}), KeyNotFound);
}

// The certificates are issued but not planted, so what the token holds under category 1 comes from
// the helper alone.
TEST_F(Pkcs11HelperIntegration, CertificatesImportedListedReplacedAndDeleted) {
    ASSERT_TRUE(ca_.issueKeyAndCertificate("first", "0x51"));
    ASSERT_TRUE(ca_.issueKeyAndCertificate("second", "0x52"));
    const auto helper = open();
    const Bytes id{0x01, 0x02};
    helper->importCertificate(id, "2", ca_.certificate("first"), 1, true);
    helper->importCertificate(id, "2", ca_.certificate("second"), 1, true);
    // Twice under one id leaves the later one only.
    const auto users = helper->certificateList(1);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].der(), ca_.certificate("second"));
    EXPECT_EQ(users[0].id(), id);
    // The list filters by category: the certificate stored under 1 does not show under 2.
    EXPECT_TRUE(helper->certificateList(2).empty());
    // Other software's objects of the class that are no certificates are
    // skipped.
    pkcs11::Template junk;
    // The value 30 03 02 01 00 is a well-formed SEQUENCE with the INTEGER 0 in it. It passes as
    // DER but not as a certificate, so the parse has to reject it without ending the whole
    // listing.
    junk.addBool(CKA_TOKEN, true)
        .addNumber(CKA_CLASS, CKO_CERTIFICATE)
        .addNumber(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .addBytes(CKA_ID, Bytes{0x09})
        .addBytes(CKA_SUBJECT, Bytes{0x30, 0x00})
        .addBytes(CKA_VALUE, Bytes{0x30, 0x03, 0x02, 0x01, 0x00})
        .addNumber(CKA_CERTIFICATE_CATEGORY, 1);
    helper->createObject(junk);
    EXPECT_EQ(helper->certificateList(1).size(), 1u);
    helper->deleteCertificate(id, 1);
    // The second delete finds nothing left under the id and must say so, not pass silently.
    EXPECT_THROW(helper->deleteCertificate(id, 1), CertificateNotFound);
    // A session chain is gone with its session.
    const auto chain =
        helper->importCertificateChain({ca_.certificate("first"), ca_.certificate("second")}, 2);
    EXPECT_EQ(chain.size(), 2u);
    EXPECT_EQ(open()->certificateList(2).size(), 0u);
}

TEST_F(Pkcs11HelperIntegration, MetaInformationObjectsByName) {
    const auto helper = open();
    const CK_OBJECT_HANDLE meta = helper->createMetaInfo("5", false);
    EXPECT_EQ(helper->metaObjectId("5", false), meta);
    EXPECT_THROW(helper->metaObjectId("6", false), KeyNotFound);
    // The stored value is parsed and its block compared with that of a default KeyMetaInfo, so a
    // new object is shown to start with default contents.
    EXPECT_EQ(KeyMetaInfo(helper->readAttribute(meta, CKA_VALUE), false).block(),
              KeyMetaInfo().block());
    helper->deleteMetaInfo("5", false);
    EXPECT_THROW(helper->metaObjectId("5", false), KeyNotFound);
}

TEST_F(Pkcs11HelperIntegration, KeyPasswordsCountFailuresBlockAndReset) {
    // plant sets the label to "locked", which is the plain text without a block that the first
    // check needs.
    plant("locked", "0c01", false);
    const auto helper = open();
    const CK_OBJECT_HANDLE key = helper->findKeyObject(Bytes{0x0c, 0x01}, CKO_PRIVATE_KEY);
    const Bytes right(32, 0x11);
    const Bytes wrong(32, 0x22);
    // A label that holds no block: any password passes.
    EXPECT_NO_THROW(helper->verifyKeyPassword(key, wrong, true));
    // The hash has to be 32 bytes; one byte less is refused.
    EXPECT_THROW(helper->changeKeyPassword(key, Bytes(31, 0), 3), std::invalid_argument);
    helper->changeKeyPassword(key, right, 3);

    // Folds the three outcomes into one text, so that a sequence of tries reads as a list.
    // Failures are counted on the token here.
    const auto attemptsLeft = [&](const Bytes& hash) {
        try {
            helper->verifyKeyPassword(key, hash, true);
            return std::string("passed");
        } catch (const InvalidPassword& e) {
            return std::to_string(e.attemptsLeft());
        } catch (const KeyBlocked&) {
            return std::string("blocked");
        }
    };
    // Three attempts less one failure leave 2.
    EXPECT_EQ(attemptsLeft(wrong), "2");
    // The right password resets the count.
    EXPECT_EQ(attemptsLeft(right), "passed");
    EXPECT_EQ(attemptsLeft(wrong), "2");
    EXPECT_EQ(attemptsLeft(wrong), "1");
    // The third failure uses up the last attempt and reports the block itself, not an
    // InvalidPassword with 0 left.
    EXPECT_EQ(attemptsLeft(wrong), "blocked");
    // Blocked before the hash is compared, and kept on the token.
    EXPECT_EQ(attemptsLeft(right), "blocked");
    const KeyMetaInfo block(std::string_view(helper->readTextAttribute(key, CKA_LABEL)), false);
    // Three wrong tries were counted; the try with the right password on the blocked key added
    // nothing.
    EXPECT_EQ(block.failedAttempts(), 3);
    // Without counting, a wrong password leaves the count alone.
    helper->changeKeyPassword(key, right, 3);
    EXPECT_THROW(helper->verifyKeyPassword(key, wrong, false), InvalidPassword);
    // Had the uncounted try been written to the token, this would give "1".
    EXPECT_EQ(attemptsLeft(wrong), "2");
}

TEST_F(Pkcs11HelperIntegration, RsaSignaturesComeBackUnswappedAndVerify) {
    plant("signer", "0d01");
    const auto helper = open();
    const CK_OBJECT_HANDLE key = helper->findKeyObject(Bytes{0x0d, 0x01}, CKO_PRIVATE_KEY);
    // CKM_RSA_PKCS pads and signs the bytes it is given, so plain text can take the place of a
    // DigestInfo.
    const Bytes data = testsupport::bytesOf("DigestInfo stands here");
    const Bytes signature = helper->sign(key, data, CKM_RSA_PKCS);
    const RsaPublicKey rsa = X509(ca_.certificate("signer")).rsaPublicKey();
    // The template carries the public key taken from the certificate, so the check does not lean
    // on the public key object on the token.
    pkcs11::Template publicKey;
    publicKey.addNumber(CKA_CLASS, CKO_PUBLIC_KEY)
        .addNumber(CKA_KEY_TYPE, CKK_RSA)
        .addBool(CKA_TOKEN, false)
        .addBool(CKA_VERIFY, true)
        .addBytes(CKA_MODULUS, rsa.modulus)
        .addBytes(CKA_PUBLIC_EXPONENT, rsa.exponentBytes());
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_TRUE(helper->verifyRsaSign(data, signature, publicKey, mechanism));
    Bytes tampered = signature;
    // One flipped bit has to come back as false, not as an exception.
    tampered[10] ^= 1;
    EXPECT_FALSE(helper->verifyRsaSign(data, tampered, publicKey, mechanism));
    // Other mechanisms give the two halves exchanged.
    const Bytes sha = helper->sign(key, data, CKM_SHA256_RSA_PKCS);
    CK_MECHANISM shaMechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // Swapping the halves again restores the order the module produced, which is the order its own
    // check expects.
    EXPECT_TRUE(helper->verifyRsaSign(data, utils::swapHalves(sha), publicKey, shaMechanism));
    // No temporary key is left behind.
    pkcs11::Template sessionKeys;
    // The checks above, the failed one included, each had to destroy the object they made from the
    // template.
    sessionKeys.addBool(CKA_TOKEN, false).addNumber(CKA_CLASS, CKO_PUBLIC_KEY);
    EXPECT_TRUE(helper->findObjects(sessionKeys).empty());
}

TEST_F(Pkcs11HelperIntegration, AFailedLoginClosesItsSession) {
    CK_SESSION_HANDLE before = CK_INVALID_HANDLE;
    {
        // The probe needs no login; it exists to learn a current handle value. The inner scope
        // closes it before the failing login starts.
        const Helper probe(module_, serial_, LoginType::kNone, Bytes());
        before = probe.sessionHandle().second;
    }
    EXPECT_THROW(Helper(module_, serial_, LoginType::kUser, testsupport::bytesOf("000000")),
                 pkcs11::Exception);
    // The session the failed login opened (the next handle) is closed again.
    CK_SESSION_INFO info{};
    EXPECT_EQ(module_->functions().C_GetSessionInfo(before + 1, &info), CKR_SESSION_HANDLE_INVALID);
    // A correct login still works after the failed one.
    EXPECT_NO_THROW(open());
}

}  // namespace

}  // namespace pkcs11_helper_test
