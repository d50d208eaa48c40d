// CMS signatures made through the session's provider with the fixture key of
// the key-store file, checked by OpenSSL with its GOST engine.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "common/algorithm_entries.h"
#include "common/shared_constants.h"
#include "common/transmit_types.h"
#include "pki/der.h"
#include "pki/gost_params.h"
#include "pki/pem.h"
#include "signer/keystore/digest_std.h"
#include "signer/keystore/file_key_store.h"
#include "signer/provider/crypto_provider_ru.h"
#include "signer/records/lane_slices.h"
#include "signer/records/request_site.h"
#include "signer/testing/provider_test_support.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::shellQuoted;

const fs::path kFixtureFolder = fs::path(__FILE__).parent_path() / "../../tests/fixtures/keystore";
constexpr char16_t kFixturePassword[] = u"fixture-2024";
constexpr const char* kFixtureAlias = "fixture-key";
constexpr const char* kConfig = "[req]\ndistinguished_name = dn\n[dn]\n";

// The key-store file keeps no certificates; this one also knows the
// certificate of its key, as stores that keep certificates do.
class CertifiedFileKeyStore : public FileKeyStore {
public:
    CertifiedFileKeyStore(const std::string& path, X509 certificate)
        : FileKeyStore(path, false), certificate_(std::move(certificate)) {}
    X509 findCertificateByKey(const Key&) override { return certificate_; }

private:
    X509 certificate_;
};

class ProviderOpenSslIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy_file(kFixtureFolder / "keystore.dat", folder_ / "keystore.dat");
        fs::copy_file(kFixtureFolder / "certificate.pem", folder_ / "certificate.pem");
        certificate_ =
            X509(pemToDerCertificate(testsupport::readFile(kFixtureFolder / "certificate.pem")));
        content_ = testsupport::bytesOf("Платёжное поручение № 17 от 01.02.2026");
        testsupport::writeFile(folder_ / "content.bin", content_);
    }

    std::string path(const std::string& name) const { return shellQuoted(folder_ / name); }
    std::string storePath() const { return (folder_ / "keystore.dat").string(); }

    testsupport::CommandResult openssl(const std::string& arguments) const {
        return testsupport::runCommand("OPENSSL_CONF=/dev/null openssl " + arguments + " 2>&1");
    }

    void expectVerifies(const std::string& name, const Bytes& cms, const std::string& extra,
                        const std::string& caFile) const {
        testsupport::writeFile(folder_ / (name + ".p7s"), cms);
        const auto verified =
            openssl("cms -verify -engine gost -binary -inform DER -in " + path(name + ".p7s") +
                    extra + " -CAfile " + path(caFile) + " -out " + path(name + ".out"));
        EXPECT_EQ(verified.exitCode, 0) << name << ": " << verified.output;
        EXPECT_NE(verified.output.find("Verification successful"), std::string::npos)
            << name << ": " << verified.output;
        EXPECT_EQ(testsupport::readFile(folder_ / (name + ".out")), content_) << name;
    }

    // The session's provider on a store that knows its key's certificate,
    // the key selected and opened.
    std::unique_ptr<CryptoProviderRU> openedCertifiedProvider() const {
        auto sources = std::make_shared<testsupport::FakeSources>();
        sources->stores[storePath()] =
            std::make_shared<CertifiedFileKeyStore>(storePath(), certificate_);
        auto provider = std::make_unique<CryptoProviderRU>(sources);
        provider->selectKeyStore(keystore_kind::kKeyStoreFile, storePath(), false);
        provider->setKey(kFixtureAlias);
        provider->setKeyPassword(kFixturePassword);
        return provider;
    }

    DataForSign item(bool attached) const {
        DataForSign d;
        d.data = content_;
        d.attached = attached;
        d.addUserCertificate = true;
        d.signedAttributes.addSigningTime = true;
        d.signedAttributes.addSigningCertificateV2 = true;
        d.signedAttributes.addContentIdentifier = true;
        return d;
    }

    testsupport::TemporaryFolder folder_;
    X509 certificate_;
    Bytes content_;
};

TEST_F(ProviderOpenSslIntegration, SessionProviderSignsWithTheKeyStoreFile) {
    const auto provider = createCryptoProvider();
    provider->selectKeyStore(keystore_kind::kKeyStoreFile, storePath(), false);
    const KeyStoreInfo storeInfo = provider->getKeyStoreInfo();
    EXPECT_EQ(storeInfo.type, keystore_kind::kKeyStoreFile);
    EXPECT_EQ(storeInfo.id, storePath());
    EXPECT_TRUE(storeInfo.cryptoType.empty());  // the file has no crypto type of its own
    EXPECT_FALSE(storeInfo.loginRequired);
    const KeyInfo info = provider->setKey(kFixtureAlias);
    EXPECT_EQ(info.cryptoType, "std");
    EXPECT_TRUE(info.keyPasswordNotSet);
    EXPECT_THROW(provider->cmsSign({item(false)}, false), PasswordRequired);
    provider->setKeyPassword(kFixturePassword);

    DigestStd engine;
    const Algorithm gost94(algorithms::kGost3411_94);
    for (const bool isUMarv : {false, true}) {
        SCOPED_TRACE(isUMarv);
        const auto results = provider->cmsSign({item(false), item(true)}, isUMarv);
        ASSERT_EQ(results.size(), 2u);
        const SignedData detached(results[0], isUMarv ? 0 : 1);
        const SignedData attached(results[1], isUMarv ? 0 : 1);
        EXPECT_TRUE(detached.content().empty());
        EXPECT_EQ(attached.content(), content_);
        const SignerInfo signer = detached.signerInfos().at(0);
        EXPECT_EQ(signer.messageDigest(),
                  engine.digest(content_, gost94, isUMarv, gost3411ParamsOid(isUMarv)));
        EXPECT_EQ(signer.serial(), der::uint64ToBytes(0));  // no certificate, no external id
    }
}

TEST_F(ProviderOpenSslIntegration, DetachedAttachedAndCoSignedVerify) {
    // A second signer, made by OpenSSL, for the co-signed CMS.
    testsupport::writeFile(folder_ / "openssl.cnf", testsupport::bytesOf(kConfig));
    const auto made = openssl(
        "req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -md_gost94 -nodes -keyout " +
        path("other.key") + " -subj /CN=QUOLT-other -days 30 -config " + path("openssl.cnf") +
        " -out " + path("other.pem"));
    if (made.exitCode != 0) {
        GTEST_SKIP() << "skip condition openssl-cannot-make-gost-keys: OpenSSL with the GOST "
                        "engine cannot make a GOST key: "
                     << made.output;
    }
    const auto foreign =
        openssl("cms -sign -engine gost -binary -nodetach -md md_gost94 -in " +
                path("content.bin") + " -signer " + path("other.pem") + " -inkey " +
                path("other.key") + " -outform DER -out " + path("foreign.p7s"));
    ASSERT_EQ(foreign.exitCode, 0) << foreign.output;
    Bytes both = testsupport::readFile(folder_ / "certificate.pem");
    const Bytes other = testsupport::readFile(folder_ / "other.pem");
    both.insert(both.end(), other.begin(), other.end());
    testsupport::writeFile(folder_ / "both.pem", both);

    const std::unique_ptr<CryptoProviderRU> opened = openedCertifiedProvider();
    CryptoProviderRU& provider = *opened;

    DataForSign coSign = item(true);
    coSign.cmsSign = testsupport::readFile(folder_ / "foreign.p7s");
    const auto results = provider.cmsSign({item(false), item(true), coSign}, false);
    ASSERT_EQ(results.size(), 3u);
    expectVerifies("detached", results[0], " -content " + path("content.bin"), "certificate.pem");
    expectVerifies("attached", results[1], "", "certificate.pem");
    expectVerifies("cosigned", results[2], "", "both.pem");
    EXPECT_EQ(SignedData(results[2], 1).signerInfos().size(), 2u);
}

// Whoever runs the request, as the host's scheduler does: counts the breaks
// between slices.
class SliceCountingObserver : public UserWaitObserver {
public:
    void waitingForUser(bool) noexcept override {}
    void yieldLane() noexcept override { ++breaks; }
    int breaks = 0;
};

// A large document of a key-store file is hashed in slices, between which
// the request may let others take the lane, and the signature holds.
TEST_F(ProviderOpenSslIntegration, ALargeDocumentLetsTheLaneGoBetweenSlicesAndVerifies) {
    content_ = testsupport::randomBytes(2 * kLaneSliceBytes + 7, 11);
    testsupport::writeFile(folder_ / "content.bin", content_);
    const std::unique_ptr<CryptoProviderRU> opened = openedCertifiedProvider();
    CryptoProviderRU& provider = *opened;
    SliceCountingObserver observer;
    Bytes detached;
    {
        const RequestSiteScope page("bank.test", "https://www.bank.test", &observer);
        detached = provider.cmsSign({item(false)}, false).at(0);
    }
    EXPECT_EQ(observer.breaks, 2);
    expectVerifies("large", detached, " -content " + path("content.bin"), "certificate.pem");
}

// A key without a certificate names itself in the CMS by its external id, an
// unsigned INTEGER whatever its top bit. An id is set once per key, so each
// serial gets a fresh copy of the store.
TEST_F(ProviderOpenSslIntegration, KeyWithoutCertificateNamesItselfByAnUnsignedSerial) {
    for (const uint64_t serial : {uint64_t{127}, uint64_t{128}, uint64_t{255}, uint64_t{256},
                                  uint64_t{65535}, std::numeric_limits<uint64_t>::max()}) {
        SCOPED_TRACE(serial);
        const fs::path store = folder_ / ("store-" + std::to_string(serial) + ".dat");
        fs::copy_file(kFixtureFolder / "keystore.dat", store);
        const auto provider = createCryptoProvider();
        provider->selectKeyStore(keystore_kind::kKeyStoreFile, store.string(), false);
        provider->setKey(kFixtureAlias);
        provider->setKeyPassword(kFixturePassword);
        provider->setKeyExternalId(serial);
        const Bytes cms = provider->cmsSign({item(false)}, false).at(0);
        testsupport::writeFile(folder_ / "signature.p7s", cms);
        const auto printed = openssl("cms -cmsout -print -inform DER -in " + path("signature.p7s"));
        ASSERT_EQ(printed.exitCode, 0) << printed.output;
        const std::string expected = "serialNumber: " + std::to_string(serial) + "\n";
        EXPECT_NE(printed.output.find(expected), std::string::npos) << printed.output;
        EXPECT_EQ(SignedData(cms, 1).signerInfos().at(0).serial(),
                  der::unsignedIntegerContent(serial));
    }
}

}  // namespace
