// Signing by certificate meets real containers: our CSP configured as
// CryptoPro, a container whose key the test CA certified, and OpenSSL as the
// peer that checks the CMS.

#include <gtest/gtest.h>

#include "common/algorithm_entries.h"
#include "pki/pem.h"
#include "signer/csp/capi_container.h"
#include "signer/csp/capi_test_support.h"
#include "signer/provider/crypto_provider.h"
#include "signer/provider/provider_errors.h"
#include "signer/provider/sign_by_certificate.h"

namespace {

constexpr const char* kCryptoProA = "1.2.643.2.2.35.1";

class CapiSignByCertificate : public CspMachineTest {
protected:
    testsupport::CommandResult openssl(const std::string& arguments) const {
        return testsupport::runCommand("cd " + testsupport::shellQuoted(home_.home()) +
                                       " && OPENSSL_CONF=/dev/null openssl " + arguments + " 2>&1");
    }

    std::shared_ptr<KeyStore> newContainer(const std::string& alias) {
        auto store = capi::getKeyStore(keystore_kind::kCryptoPro, {}, true);
        store->createNewKey(alias, 0, Algorithm(algorithms::kGost3410_2001), kCryptoProA,
                            "cryptopro", u"");
        return store;
    }

    // The CA's certificate of the store's key, imported into the container.
    Bytes certify(KeyStore& store) {
        const auto key = store.keys().begin()->second;
        testsupport::writeFile(home_.folder() / "key.spki",
                               store.subjectPublicKeyInfo(key).encode());
        const auto made = openssl(
            "genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out ca.key && "
            "OPENSSL_CONF=/dev/null openssl req -engine gost -x509 -new -key ca.key -subj /CN=CA "
            "-days 30 -out ca.pem && OPENSSL_CONF=/dev/null openssl pkey -engine gost -pubin "
            "-inform DER -in key.spki -out key.pem && OPENSSL_CONF=/dev/null openssl x509 -engine "
            "gost -new -subj /CN=holder -force_pubkey key.pem -CA ca.pem -CAkey ca.key "
            "-set_serial 7 -days 30 -outform DER -out user.der");
        EXPECT_EQ(made.exitCode, 0) << made.output;
        const Bytes der = testsupport::readFile(home_.folder() / "user.der");
        store.importUserCertificate(key, der);
        return der;
    }
};

TEST_F(CapiSignByCertificate, FreshSessionSignsWithTheContainerThatHoldsTheCertificate) {
    configure(kCryptoProName);
    const auto holder = newContainer("holder");
    const Bytes certificate = certify(*holder);
    const auto other = newContainer("other");

    // The session works in another container throughout.
    const auto session = createCryptoProvider();
    session->selectKeyStore(keystore_kind::kCryptoPro, other->id(), false);

    DataForSign item;
    item.data = testsupport::bytesOf("signed by certificate");
    testsupport::writeFile(home_.folder() / "content.bin", item.data);
    const size_t before = certificateCacheRebuilds();
    const auto signatures = cmsSignByCertificate(certificate, {item});
    ASSERT_EQ(signatures.size(), 1u);
    testsupport::writeFile(home_.folder() / "signature.p7s", signatures[0]);
    const auto verified = openssl(
        "cms -verify -engine gost -binary -inform DER -in signature.p7s -content content.bin "
        "-CAfile ca.pem -out /dev/null && OPENSSL_CONF=/dev/null openssl cms -cmsout -print "
        "-inform DER -in signature.p7s");
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_NE(verified.output.find("signingTime"), std::string::npos) << verified.output;
    EXPECT_NE(verified.output.find("signingCertificateV2"), std::string::npos) << verified.output;
    EXPECT_EQ(certificateCacheRebuilds(), before + 1);

    // The cache now knows the certificate.
    EXPECT_EQ(cmsSignByCertificate(certificate, {item}).size(), 1u);
    EXPECT_EQ(certificateCacheRebuilds(), before + 1);

    // An unknown certificate costs one rebuild, then fails.
    const Bytes unknown = pemToDerCertificate(testsupport::readFile(home_.folder() / "ca.pem"));
    EXPECT_THROW(cmsSignByCertificate(unknown, {item}), CertificateNotFound);
    EXPECT_EQ(certificateCacheRebuilds(), before + 2);

    EXPECT_EQ(session->getKeyStoreInfo().id, other->id());
}

}  // namespace
