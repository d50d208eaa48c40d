// Signing by certificate meets real containers: our CSP configured as
// CryptoPro, a container whose key the test CA certified, and OpenSSL as the
// peer that checks the CMS.

#include <gtest/gtest.h>

#include "common/algorithm_entries.h"
#include "pki/pem.h"
#include "signer/csp/capi_container.h"
#include "signer/provider/crypto_provider.h"
#include "signer/provider/sign_by_certificate.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/capi_test_support.h"

namespace capi_sign_by_certificate_test {

namespace {

constexpr const char* kCryptoProA = "1.2.643.2.2.35.1";

class CapiSignByCertificate : public CspMachineTest {
protected:
    // Creates a GOST R 34.10-2001 key under the alias and returns the store that made it, so the
    // caller can have the key certified or ask for the container's id.
    std::shared_ptr<KeyStore> newContainer(const std::string& alias) {
        auto store = capi::getKeyStore(keystore_kind::kCryptoPro, {}, true);
        store->createNewKey(alias, 0, Algorithm(algorithms::kGost3410_2001), kCryptoProA,
                            "cryptopro", u"");
        return store;
    }
};

TEST_F(CapiSignByCertificate, FreshSessionSignsWithTheContainerThatHoldsTheCertificate) {
    configure(kCryptoProName);
    const auto holder = newContainer("holder");
    const Bytes certificate = certify(*holder);
    // Only holder gets a certificate. This container is created later and is the one the session
    // selects, so signing with whatever is current would use the wrong key.
    const auto other = newContainer("other");

    // The session works in another container throughout.
    const auto session = createCryptoProvider();
    session->selectKeyStore(keystore_kind::kCryptoPro, other->id(), false);

    DataForSign item;
    item.data = testsupport::bytesOf("signed by certificate");
    testsupport::writeFile(home_.folder() / "content.bin", item.data);
    // The test compares differences, so rebuilds made before this point do not matter.
    const size_t before = certificateCacheRebuilds();
    const auto signatures = cmsSignByCertificate(certificate, {item});
    ASSERT_EQ(signatures.size(), 1u);
    testsupport::writeFile(home_.folder() / "signature.p7s", signatures[0]);
    // -content supplies the signed bytes and -binary keeps openssl from changing their line ends.
    // The && makes the exit code cover both commands; the second one prints the structure in which
    // the attribute names are looked up.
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

    // Neither the two signings nor the failed one may move the session away from its own
    // container.
    EXPECT_EQ(session->getKeyStoreInfo().id, other->id());
}

}  // namespace

}  // namespace capi_sign_by_certificate_test
