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
#include "pki/ber.h"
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

namespace crypto_provider_openssl_test {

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

// The parts of a SignedData as they lie in its encoding, BER or DER.
struct CarriedParts {
    std::vector<Bytes> certificates;
    std::vector<Bytes> crls;
    std::vector<Bytes> signers;
    // Every element of the SignedData but the signers, as it lies.
    std::vector<Bytes> leading;
};

std::vector<Bytes> bytesOf(const std::vector<ber::Element>& elements) {
    std::vector<Bytes> out;
    for (const ber::Element& element : elements) {
        out.push_back(element.bytes());
    }
    return out;
}

CarriedParts carriedParts(const Bytes& cms) {
    const auto outer = ber::elementsOf(ber::readElement(cms.data(), cms.size()));
    const auto parts = ber::elementsOf(ber::elementsOf(outer.at(1)).at(0));
    CarriedParts carried;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        carried.leading.push_back(parts[i].bytes());
        if (i >= 3 && parts[i].tag == 0xA0) {
            carried.certificates = bytesOf(ber::elementsOf(parts[i]));
        }
        if (i >= 3 && parts[i].tag == 0xA1) {
            carried.crls = bytesOf(ber::elementsOf(parts[i]));
        }
    }
    carried.signers = bytesOf(ber::elementsOf(parts.back()));
    return carried;
}

// The CMS with its last signer left out, its other elements as they lie.
Bytes withoutLastSigner(const Bytes& cms) {
    const CarriedParts carried = carriedParts(cms);
    Bytes signers;
    for (size_t i = 0; i + 1 < carried.signers.size(); ++i) {
        signers.insert(signers.end(), carried.signers[i].begin(), carried.signers[i].end());
    }
    Bytes body;
    for (const Bytes& part : carried.leading) {
        body.insert(body.end(), part.begin(), part.end());
    }
    Bytes set = der::encodeHeader(der::kSet, signers.size());
    set.insert(set.end(), signers.begin(), signers.end());
    body.insert(body.end(), set.begin(), set.end());
    return der::encodeSequence(
        {der::encodeOid(oid::kCmsSignedData),
         Tlv(der::kContext0Constructed, Tlv(der::kSequence, body).encode()).encode()});
}

// A co-signature adds its signer after the others and keeps whatever the CMS
// carried as it came: certificates, the revocation list and the earlier
// signers byte for byte and in order, whether the page asks for no
// certificate or signs in a uMarv session, from DER and from streamed BER.
// OpenSSL then verifies every earlier signer as before, given only what it
// needed before.
TEST_F(ProviderOpenSslIntegration, ACoSignatureKeepsWhatTheCmsCarried) {
    testsupport::writeFile(folder_ / "openssl.cnf", testsupport::bytesOf(kConfig));
    Bytes trusted;
    for (const char* name : {"a", "b", "c"}) {
        const auto made = openssl(
            "req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A "
            "-md_gost94 -nodes -keyout " +
            path(std::string(name) + ".key") + " -subj /CN=QUOLT-" + name + " -days 30 -config " +
            path("openssl.cnf") + " -out " + path(std::string(name) + ".pem"));
        if (made.exitCode != 0) {
            GTEST_SKIP() << "skip condition openssl-cannot-make-gost-keys: OpenSSL with the GOST "
                            "engine cannot make a GOST key: "
                         << made.output;
        }
        const Bytes pem = testsupport::readFile(folder_ / (std::string(name) + ".pem"));
        trusted.insert(trusted.end(), pem.begin(), pem.end());
    }
    testsupport::writeFile(folder_ / "trusted.pem", trusted);
    // A revocation list that signer a issues.
    testsupport::writeFile(folder_ / "index.txt", {});
    testsupport::writeFile(folder_ / "crlnumber", testsupport::bytesOf("01\n"));
    testsupport::writeFile(
        folder_ / "ca.cnf",
        testsupport::bytesOf(
            "[ca]\ndefault_ca = own\n[own]\ndatabase = " + (folder_ / "index.txt").string() +
            "\ncrlnumber = " + (folder_ / "crlnumber").string() +
            "\ndefault_md = md_gost94\ndefault_crl_days = "
            "30\n"));
    const auto revoked =
        openssl("ca -engine gost -gencrl -config " + path("ca.cnf") + " -keyfile " + path("a.key") +
                " -cert " + path("a.pem") + " -out " + path("crl.pem"));
    ASSERT_EQ(revoked.exitCode, 0) << revoked.output;
    const auto crlDer =
        openssl("crl -in " + path("crl.pem") + " -outform DER -out " + path("crl.der"));
    ASSERT_EQ(crlDer.exitCode, 0) << crlDer.output;
    const Bytes crl = testsupport::readFile(folder_ / "crl.der");

    const std::string sign = "cms -sign -engine gost -binary -md md_gost94 -in " +
                             path("content.bin") + " -outform DER -certfile " + path("c.pem");
    const std::string twoSigners = " -signer " + path("a.pem") + " -inkey " + path("a.key") +
                                   " -signer " + path("b.pem") + " -inkey " + path("b.key");
    struct Case {
        const char* name;
        std::string signArguments;
        bool withCrl;
        bool attached;
        // Certificates OpenSSL needs beside those the CMS carries.
        std::vector<std::string> extraCertificates;
    };
    const Case cases[] = {
        {"two signers, three certificates, a list", " -nodetach" + twoSigners, true, true, {}},
        {"the same streamed as BER", " -nodetach -stream" + twoSigners, false, true, {}},
        {"without its signer's certificate",
         " -nocerts -signer " + path("a.pem") + " -inkey " + path("a.key"),
         true,
         false,
         {"a.pem"}},
    };
    // What OpenSSL is given beside the CMS: the content of a detached one and
    // the certificates it does not carry.
    const auto verifyArguments = [&](const Case& c, const std::vector<std::string>& more) {
        std::string arguments = c.attached ? "" : " -content " + path("content.bin");
        Bytes extra;
        for (const auto& names : {c.extraCertificates, more}) {
            for (const std::string& name : names) {
                const Bytes pem = testsupport::readFile(folder_ / name);
                extra.insert(extra.end(), pem.begin(), pem.end());
            }
        }
        if (!extra.empty()) {
            testsupport::writeFile(folder_ / "extra.pem", extra);
            arguments += " -certfile " + path("extra.pem");
        }
        return arguments;
    };
    Bytes withNew = testsupport::readFile(folder_ / "certificate.pem");
    withNew.insert(withNew.end(), trusted.begin(), trusted.end());
    testsupport::writeFile(folder_ / "with-new.pem", withNew);

    const std::unique_ptr<CryptoProviderRU> opened = openedCertifiedProvider();
    for (const Case& c : cases) {
        const auto made = openssl(sign + c.signArguments + " -out " + path("made.p7s"));
        ASSERT_EQ(made.exitCode, 0) << c.name << ": " << made.output;
        if (c.withCrl) {
            const auto added =
                testsupport::runCommand(shellQuoted(QUOLT_CMS_ADD_CRL) + " " + path("made.p7s") +
                                        " " + path("crl.pem") + " " + path("made.p7s") + " 2>&1");
            ASSERT_EQ(added.exitCode, 0) << c.name << ": " << added.output;
        }
        const Bytes cms = testsupport::readFile(folder_ / "made.p7s");
        const CarriedParts before = carriedParts(cms);
        ASSERT_EQ(before.crls, c.withCrl ? std::vector<Bytes>{crl} : std::vector<Bytes>{})
            << c.name;
        expectVerifies("as-made", cms, verifyArguments(c, {}), "trusted.pem");

        for (const bool isUMarv : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (isUMarv ? ", uMarv" : ""));
            DataForSign coSign = item(c.attached);
            coSign.addUserCertificate = false;
            coSign.cmsSign = cms;
            const Bytes cosigned = opened->cmsSign({coSign}, isUMarv).at(0);
            const CarriedParts after = carriedParts(cosigned);
            EXPECT_EQ(after.certificates, before.certificates);
            EXPECT_EQ(after.crls, before.crls);
            ASSERT_EQ(after.signers.size(), before.signers.size() + 1);
            EXPECT_TRUE(
                std::equal(before.signers.begin(), before.signers.end(), after.signers.begin()));
            // The empty issuer of the uMarv form names the new signer alone.
            const Bytes sidIssuer =
                der::decodeSequence(der::decodeSequence(after.signers.back()).at(1)).at(0);
            EXPECT_EQ(sidIssuer, isUMarv ? der::encodeSequence({}) : certificate_.issuer());

            expectVerifies("earlier-signers", withoutLastSigner(cosigned), verifyArguments(c, {}),
                           "trusted.pem");
            if (!isUMarv) {
                // The new signer too, given the certificate the page left out.
                expectVerifies("every-signer", cosigned, verifyArguments(c, {"certificate.pem"}),
                               "with-new.pem");
            }
        }
    }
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

}  // namespace crypto_provider_openssl_test
