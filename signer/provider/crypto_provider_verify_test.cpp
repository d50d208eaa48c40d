// Verification through the session's provider of what OpenSSL with its GOST
// engine signs, and the certificate of the fixture key kept in the key-store
// file, checked by OpenSSL in the CMS signatures made with it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/algorithm_entries.h"
#include "common/shared_constants.h"
#include "pki/cms_signed_data.h"
#include "pki/pem.h"
#include "pki/pkcs10.h"
#include "signer/provider/crypto_provider.h"
#include "signer/records/provider_errors.h"
#include "tests/support/test_support.h"

namespace crypto_provider_verify_test {

namespace {

namespace fs = std::filesystem;
using testsupport::shellQuoted;

// The path is built from __FILE__, so the source tree must still be in place when the test program
// runs.
const fs::path kFixtureFolder = fs::path(__FILE__).parent_path() / "../../tests/fixtures/keystore";
constexpr char16_t kFixturePassword[] = u"fixture-2024";
constexpr const char* kFixtureAlias = "fixture-key";
// The dn section is empty because each request gives its subject with -subj; the section itself
// must exist, since req looks up the name that distinguished_name points to.
constexpr const char* kConfig = "[req]\ndistinguished_name = dn\n[dn]\n";
// The parameter set that makeKey asks OpenSSL for with paramset:A. The verification calls take it
// apart from the key, so the two have to agree.
constexpr const char* kParamsA = "1.2.643.2.2.35.1";

// Takes the data by value, so the caller's bytes stay intact and the same signature can be checked
// again. XOR with 1 changes the byte whatever it held (0x30 becomes 0x31, 0x31 becomes 0x30), and
// at() throws for a position past the end instead of touching other memory.
Bytes flipped(Bytes data, size_t position) {
    data.at(position) ^= 0x01;
    return data;
}

// Gives each test a temporary folder where OpenSSL and the provider meet. The same bytes are kept
// in content_ and in content.bin, so a signature OpenSSL makes over the file can be checked
// against the copy in memory. Keys, certificates and signatures made by the helpers land in that
// folder under the names the tests choose.
class OpenSslPeer : public ::testing::Test {
protected:
    void SetUp() override {
        content_ = testsupport::bytesOf("Платёжное поручение № 17 от 01.02.2026");
        testsupport::writeFile(folder_ / "content.bin", content_);
        testsupport::writeFile(folder_ / "openssl.cnf", testsupport::bytesOf(kConfig));
    }

    // Only for building shell commands: the result is quoted, so file functions take folder_ /
    // name instead.
    std::string path(const std::string& name) const { return shellQuoted(folder_ / name); }

    // The empty OPENSSL_CONF keeps the machine's own configuration out of the result, which is why
    // the commands that need GOST name the engine themselves. Error output is merged into the
    // captured text for the failure messages, so binary results must go through -out files and not
    // through this output.
    testsupport::CommandResult openssl(const std::string& arguments) const {
        return testsupport::runCommand("OPENSSL_CONF=/dev/null openssl " + arguments + " 2>&1");
    }

    // ASSERT_EQ returns from this helper alone. After a failed command the calling test is marked
    // as failed but goes on to its next statement.
    void run(const std::string& arguments) const {
        const auto result = openssl(arguments);
        ASSERT_EQ(result.exitCode, 0) << arguments << ": " << result.output;
    }

    // A GOST key and its self-signed certificate under the name; false when
    // the engine cannot make one.
    bool makeKey(const std::string& name, const std::string& algorithm, const std::string& md) {
        // One command makes both files: makeKey("signer", ...) leaves signer.key and signer.pem.
        // With -nodes the private key is written unencrypted, so later signing commands do not
        // stop to ask for a password.
        const auto made =
            openssl("req -x509 -engine gost -newkey " + algorithm + " -pkeyopt paramset:A -" + md +
                    " -nodes -keyout " + path(name + ".key") + " -subj /CN=" + name +
                    " -days 30 -config " + path("openssl.cnf") + " -out " + path(name + ".pem"));
        // The result is returned and not asserted, so that the caller decides whether a missing
        // engine skips the test or fails it.
        return made.exitCode == 0;
    }

    X509 certificate(const std::string& name) const {
        return X509(pemToDerCertificate(testsupport::readFile(folder_ / (name + ".pem"))));
    }

    // Signs content.bin with a key made earlier by makeKey under the signer's name. OpenSSL leaves
    // the content out unless the options hold -nodetach, so an empty options string gives a
    // detached signature.
    Bytes cms(const std::string& signer, const std::string& options) {
        // The counter keeps repeated calls for one signer apart: the first gives signer-1.p7s, the
        // next signer-2.p7s.
        const std::string out = signer + "-" + std::to_string(++made_) + ".p7s";
        // Without -binary OpenSSL would convert line ends to the MIME form before hashing, and the
        // digest might no longer be that of content_.
        run("cms -sign -engine gost -binary -in " + path("content.bin") + " -signer " +
            path(signer + ".pem") + " -inkey " + path(signer + ".key") + " -outform DER -out " +
            path(out) + " " + options);
        return testsupport::readFile(folder_ / out);
    }

    testsupport::TemporaryFolder folder_;
    Bytes content_;
    int made_ = 0;
};

struct GostCase {
    const char* name;
    const char* algorithm;  // OpenSSL's key algorithm
    const char* md;
    AlgorithmEntry signAlgorithm;
};

// What the software engine checks, signed by OpenSSL: raw signatures, CMS
// with and without certificates, detached and attached, and requests.
TEST_F(OpenSslPeer, Gost2001SignaturesVerifyAndFailOnceAByteChanges) {
    // Both keys are made before anything is checked: signer is the key asked about, other plays
    // the foreign signer further down.
    if (!makeKey("signer", "gost2001", "md_gost94") || !makeKey("other", "gost2001", "md_gost94")) {
        GTEST_SKIP() << "skip condition openssl-cannot-make-gost-keys: OpenSSL with the GOST "
                        "engine cannot make a GOST key";
    }
    const auto provider = createCryptoProvider();
    const PublicKey key = certificate("signer").publicKey(0);
    const std::string kStd = "std";

    // dgst writes the bare signature value with no CMS around it, and it goes to verifyRawSign
    // just as OpenSSL wrote it.
    run("dgst -engine gost -md_gost94 -sign " + path("signer.key") + " -out " + path("raw.sig") +
        " " + path("content.bin"));
    const Bytes raw = testsupport::readFile(folder_ / "raw.sig");
    const std::string oid(algorithms::kGost3410_2001WithGost3411_94.oid);
    EXPECT_TRUE(provider->verifyRawSign(content_, raw, key, oid, kParamsA, kStd, false));
    // The data and the signature are damaged in separate calls, so a check that ignored either one
    // would be noticed.
    EXPECT_FALSE(
        provider->verifyRawSign(flipped(content_, 3), raw, key, oid, kParamsA, kStd, false));
    EXPECT_FALSE(
        provider->verifyRawSign(content_, flipped(raw, 10), key, oid, kParamsA, kStd, false));
    // The key-exchange set of the same curve verifies as its signature set.
    EXPECT_TRUE(provider->verifyRawSign(content_, raw, key, oid, "1.2.643.2.2.36.0", kStd, false));

    // The key is passed in both rounds, so verification has to succeed whether or not the CMS
    // carries the signer's certificate.
    for (const bool withCertificates : {true, false}) {
        SCOPED_TRACE(withCertificates);
        // The leading space matters because the text is appended directly to another option:
        // "-nodetach" and " -nocerts" join to "-nodetach -nocerts".
        const std::string certs = withCertificates ? "" : " -nocerts";
        const Bytes detached = cms("signer", certs);
        const Bytes attached = cms("signer", "-nodetach" + certs);
        EXPECT_TRUE(provider->verifyDetachedSign(content_, detached, kStd, false, key, kParamsA));
        EXPECT_FALSE(provider->verifyDetachedSign(flipped(content_, 0), detached, kStd, false, key,
                                                  kParamsA));
        EXPECT_TRUE(provider->verifyAttachedSign(attached, kStd, false, key, kParamsA));
        // The last byte is in the signature.
        EXPECT_FALSE(provider->verifyAttachedSign(flipped(attached, attached.size() - 1), kStd,
                                                  false, key, kParamsA));
        // A detached CMS read as attached has no content to check.
        EXPECT_THROW(provider->verifyAttachedSign(detached, kStd, false, key, kParamsA),
                     std::runtime_error);
    }

    // Signed by another key that brought its own certificate: not a signature
    // of the key asked about, though valid for its own.
    const Bytes foreign = cms("other", "-nodetach");
    EXPECT_FALSE(provider->verifyAttachedSign(foreign, kStd, false, key, kParamsA));
    // The same bytes that were just refused verify once the key of their real signer is given, so
    // the refusal came from the key and not from a damaged message.
    EXPECT_TRUE(provider->verifyAttachedSign(foreign, kStd, false,
                                             certificate("other").publicKey(0), kParamsA));
    // An empty key asks for no particular signer, and the certificate inside the CMS is then
    // enough to verify with.
    EXPECT_TRUE(provider->verifyAttachedSign(foreign, kStd, false, PublicKey(), kParamsA));
    // Without certificates the key given is the only one tried.
    EXPECT_FALSE(provider->verifyAttachedSign(cms("other", "-nodetach -nocerts"), kStd, false, key,
                                              kParamsA));

    run("req -new -engine gost -md_gost94 -key " + path("signer.key") +
        " -subj /CN=request -config " + path("openssl.cnf") + " -out " + path("request.pem"));
    const Bytes pem = testsupport::readFile(folder_ / "request.pem");
    // The provider is given the request in both forms, PEM text as OpenSSL wrote it and the DER
    // taken out of it.
    const Bytes der = pkcs10::pem_to_x509(pem);
    EXPECT_TRUE(provider->verifyPkcs10Sign(pem, kStd));
    EXPECT_TRUE(provider->verifyPkcs10Sign(der, kStd));
    // The signature is the last field of a PKCS#10 request, so changing the final byte damages the
    // signature and leaves the DER structure readable.
    EXPECT_FALSE(provider->verifyPkcs10Sign(flipped(der, der.size() - 1), kStd));
}

// GOST R 34.10-2012 and RSA are checked by the Kamvo module, devices and
// CSPs, none of which is on this machine; the software engine refuses them.
TEST_F(OpenSslPeer, OtherAlgorithmsGoWhereTheyAreCheckedAndFailThere) {
    if (!makeKey("signer", "gost2012_256", "md_gost12_256")) {
        GTEST_SKIP() << "skip condition openssl-cannot-make-gost-keys: OpenSSL with the GOST "
                        "engine cannot make a GOST 2012 key";
    }
    const auto provider = createCryptoProvider();
    const PublicKey key = certificate("signer").publicKey(0);
    const std::string oid(algorithms::kGost3410_2012_256WithGost3411_2012_256.oid);
    // The 64 bytes of 0x01 only fill the signature argument. Each call here is expected to throw,
    // so their value is never the point.
    EXPECT_THROW(provider->verifyRawSign(content_, Bytes(64, 1), key, oid, kParamsA, "std", false),
                 UnsupportedAlgorithm);
    // The store name picks who does the check, and the exception type shows which one was reached:
    // here the PKCS#11 module that cannot be loaded, below the CSP, the device and the store that
    // was never selected.
    EXPECT_THROW(
        provider->verifyRawSign(content_, Bytes(64, 1), key, oid, kParamsA, "kamvo", false),
        Pkcs11LoadError);
    EXPECT_THROW(
        provider->verifyRawSign(content_, Bytes(64, 1), key, oid, kParamsA, "cryptopro", false),
        CryptoProCSPLoadError);
    EXPECT_THROW(
        provider->verifyRawSign(content_, Bytes(64, 1), key, oid, kParamsA, "rutoken", false),
        DeviceNotFound);
    EXPECT_THROW(provider->verifyAttachedSign(cms("signer", "-nodetach"), "messagepro", false, key,
                                              kParamsA),
                 KeyStoreNotSelected);
    // An OID that stands for no known algorithm ends in the same exception as a known one the
    // software engine does not handle.
    EXPECT_THROW(
        provider->verifyRawSign(content_, Bytes(64, 1), key, "1.2.3", kParamsA, "std", false),
        UnsupportedAlgorithm);
    // No store name is passed here, yet the error is the one seen for "kamvo" above, so
    // certificate verification goes to that module by itself.
    EXPECT_THROW(provider->verifyCertificate({certificate("signer").der()}, {}, {}),
                 Pkcs11LoadError);
}

// Adds a private copy of the fixture key store and its certificate to the OpenSSL peer, so tests
// can import and delete without altering the files in the source tree.
class FileStoreCertificate : public OpenSslPeer {
protected:
    void SetUp() override {
        // GoogleTest calls only this override. Without the explicit call content_ would be empty
        // and openssl.cnf missing.
        OpenSslPeer::SetUp();
        fs::copy_file(kFixtureFolder / "keystore.dat", folder_ / "keystore.dat");
        fs::copy_file(kFixtureFolder / "certificate.pem", folder_ / "certificate.pem");
        pem_ = testsupport::readFile(folder_ / "certificate.pem");
    }

    // Each call makes a new provider on the same file, so what a second one sees must have been
    // written to disk and not merely kept in a session. The store is selected first, then the key
    // in it, then the password that opens the key.
    std::shared_ptr<ICryptoProvider> openFixture() const {
        auto provider = createCryptoProvider();
        provider->selectKeyStore(keystore_kind::kKeyStoreFile, (folder_ / "keystore.dat").string(),
                                 false);
        provider->setKey(kFixtureAlias);
        // The file key's public key is read from the opened key.
        provider->setKeyPassword(kFixturePassword);
        return provider;
    }

    DataForSign item(bool attached) const {
        DataForSign d;
        d.data = content_;
        d.attached = attached;
        // expectVerifies hands OpenSSL trust anchors only, so the signer's certificate has to
        // travel inside the CMS.
        d.addUserCertificate = true;
        d.signedAttributes.addSigningTime = true;
        d.signedAttributes.addSigningCertificateV2 = true;
        return d;
    }

    // The extra options are appended straight after a file name and so must start with a space.
    // Exit code 0 covers the signature and the certificate chain.
    void expectVerifies(const std::string& name, const Bytes& cms, const std::string& extra) {
        testsupport::writeFile(folder_ / (name + ".p7s"), cms);
        const auto verified = openssl("cms -verify -engine gost -binary -inform DER -in " +
                                      path(name + ".p7s") + extra + " -out " + path(name + ".out"));
        EXPECT_EQ(verified.exitCode, 0) << name << ": " << verified.output;
        // OpenSSL writes out the content it verified; comparing it shows that an attached CMS
        // carries exactly the signed bytes.
        EXPECT_EQ(testsupport::readFile(folder_ / (name + ".out")), content_) << name;
    }

    Bytes pem_;
};

TEST_F(FileStoreCertificate, ImportedCertificateIsKeptInTheFileAndSignsCms) {
    const Bytes original = testsupport::readFile(kFixtureFolder / "keystore.dat");
    const Bytes certId = openFixture()->importCertificate(pem_, 1);
    ASSERT_FALSE(certId.empty());
    // The import alone changes the file; no separate save is called for.
    EXPECT_NE(testsupport::readFile(folder_ / "keystore.dat"), original);

    // A new session reads it back from the file.
    const auto provider = openFixture();
    const X509 expected(pemToDerCertificate(pem_));
    EXPECT_EQ(provider->getCertificate(), expected);
    EXPECT_EQ(provider->getCertificate().id(), certId);
    const auto list = provider->certificateList(1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id(), certId);
    // The key is dropped first, so that finding its alias again can only come from the
    // certificate's id.
    provider->forgetKey();
    EXPECT_EQ(provider->setKeyByCertificate(certId).keyAlias, kFixtureAlias);

    // Here a missing GOST engine fails the test, where the tests of OpenSslPeer skip.
    ASSERT_TRUE(makeKey("other", "gost2001", "md_gost94"))
        << "OpenSSL with the GOST engine cannot make a GOST key";
    DataForSign coSign = item(true);
    // OpenSSL's CMS covers the same content_ as the item, so both signatures in the result can be
    // checked against one content.
    coSign.cmsSign = cms("other", "-nodetach -md md_gost94");
    // One call signs three items, and the results come back in the order of the items: detached,
    // attached, co-signed.
    const auto results = provider->cmsSign({item(false), item(true), coSign}, false);
    ASSERT_EQ(results.size(), 3u);
    const std::string ca = " -CAfile " + path("certificate.pem");
    // A detached CMS holds no content, so OpenSSL gets it from content.bin; the attached one below
    // needs no such option.
    expectVerifies("detached", results[0], " -content " + path("content.bin") + ca);
    expectVerifies("attached", results[1], ca);
    // Both signers: each with its own certificate as a trust anchor.
    Bytes both = pem_;
    const Bytes other = testsupport::readFile(folder_ / "other.pem");
    // PEM certificates can simply be placed one after another, and -CAfile reads them all.
    both.insert(both.end(), other.begin(), other.end());
    testsupport::writeFile(folder_ / "both.pem", both);
    expectVerifies("cosigned", results[2], " -CAfile " + path("both.pem"));
    const SignedData cosigned(results[2], 1);
    // Two signers mean that the existing signature was kept and the new one added beside it.
    EXPECT_EQ(cosigned.signerInfos().size(), 2u);
    // Our own verification agrees: the fixture key signed each of them.
    const PublicKey key = expected.publicKey(0);
    EXPECT_TRUE(provider->verifyDetachedSign(content_, results[0], "std", false, key,
                                             expected.gost3410ParamsOid()));
    EXPECT_TRUE(
        provider->verifyAttachedSign(results[1], "std", false, key, expected.gost3410ParamsOid()));

    provider->deleteCertificate(certId, 1);
    // The certificate is gone for new sessions too, while openFixture still opens the key:
    // deletion removes the certificate and leaves the key usable.
    EXPECT_TRUE(openFixture()->getCertificate().empty());
    EXPECT_TRUE(openFixture()->certificateList(1).empty());
}

TEST_F(FileStoreCertificate, CertificateOfAnotherKeyIsRefusedAndChangesNothing) {
    ASSERT_TRUE(makeKey("other", "gost2001", "md_gost94"))
        << "OpenSSL with the GOST engine cannot make a GOST key";
    // Taken from the working copy before the import, so the comparison below shows that a refused
    // certificate leaves the file byte for byte as it was.
    const Bytes before = testsupport::readFile(folder_ / "keystore.dat");
    const auto provider = openFixture();
    EXPECT_THROW(provider->importCertificate(testsupport::readFile(folder_ / "other.pem"), 1),
                 InvalidKeyForCertificate);
    EXPECT_EQ(testsupport::readFile(folder_ / "keystore.dat"), before);
    EXPECT_TRUE(provider->getCertificate().empty());
    // The file keeps only its keys' own certificates.
    EXPECT_THROW(provider->importCertificate(pem_, 2), FunctionNotImplemented);
    // Requests of GOST R 34.10-2001 keys are refused before the store is asked.
    RequestExtensions extensions;
    EXPECT_THROW(
        provider->createPkcs10(SubjectDN(), extensions, true, Algorithm(algorithms::kGost3411_94)),
        UnsupportedAlgorithm);
    EXPECT_THROW(provider->installCertificateToSystemStore(), FunctionNotImplemented);
}

}  // namespace

}  // namespace crypto_provider_verify_test
