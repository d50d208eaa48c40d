/*
 * Checks the signature verification engines from the outside: parameter-set mapping, the RSA hash
 * encoding, the errors of the engine factories, and whole CMS signers run through the software
 * engine. The CMS tests share a fixture that makes a fresh GOST key and certificate in a temporary
 * folder, then signs one fixed content with whatever options a test asks for. They skip themselves
 * when the local OpenSSL cannot make such a key. The factory and CryptoAPI tests instead rely on
 * the CSPs and the Crypto-COM library being absent, since load errors are what they expect.
 */
#include "signer/keystore/verify_sign_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/algorithm_entries.h"
#include "common/hex.h"
#include "pki/pem.h"
#include "pki/x509_errors.h"
#include "signer/csp/verify_sign_cryptoapi.h"
#include "signer/keystore/verify_sign_engines.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/fake_key_store.h"
#include "signer/tokens/verify_sign_device.h"
#include "tests/support/test_support.h"

namespace verify_sign_engine_test {

namespace {

namespace a = algorithms;
using testsupport::shellQuoted;

// A certificate unrelated to the key the fixture generates; it is found relative to this source
// file, so the source tree must be reachable when the test runs.
const std::filesystem::path kFixtureCertificate =
    std::filesystem::path(__FILE__).parent_path() / "../../tests/fixtures/keystore/certificate.pem";

// The two key-exchange sets do not map by their last number: 36.0 goes to 35.1, but 36.1 goes to
// 35.3. Sets that already belong to signatures must come back unchanged.
TEST(SignParamsOid, KeyExchangeSetsBecomeTheSignatureSetOfTheirCurve) {
    EXPECT_EQ(signParamsOid("1.2.643.2.2.36.0"), "1.2.643.2.2.35.1");
    EXPECT_EQ(signParamsOid("1.2.643.2.2.36.1"), "1.2.643.2.2.35.3");
    EXPECT_EQ(signParamsOid("1.2.643.2.2.35.2"), "1.2.643.2.2.35.2");
    EXPECT_EQ(signParamsOid("1.2.643.7.1.2.1.1.1"), "1.2.643.7.1.2.1.1.1");
    EXPECT_THROW(signParamsOid(""), Gost3410ECParamsEmpty);
}

TEST(RsaDigestInfo, IsThePkcs1EncodingOfTheHash) {
    // RFC 8017, section 9.2, note 1: the SHA-256 DigestInfo prefix.
    const Bytes hash(32, 0xAB);
    // The lengths are part of the prefix: its last two bytes, 04 20, announce an OCTET STRING of
    // 32 bytes, so the hash above has to be exactly 32 bytes long.
    Bytes expected = utils::fromHex("3031300D060960864801650304020105000420");
    expected.insert(expected.end(), hash.begin(), hash.end());
    EXPECT_EQ(detail::rsaDigestInfo(Algorithm(a::kSha256), hash), expected);
}

TEST(VerifySignEngineFactories, AnswerWhatThisMachineHas) {
    EXPECT_NE(std::dynamic_pointer_cast<VerifySignStd>(getVerifySignEngine("std")), nullptr);
    // Each provider has its own error type, which tells a known type with a missing CSP from a
    // type the factory does not serve at all.
    EXPECT_THROW(getVerifySignEngine("cryptopro"), CryptoProCSPLoadError);
    EXPECT_THROW(getVerifySignEngine("signalcom"), SignalComCSPLoadError);
    EXPECT_THROW(getVerifySignEngine("vipnet"), ViPNetCSPLoadError);
    EXPECT_THROW(getVerifySignEngine("microsoft"), FunctionNotImplemented);
    EXPECT_THROW(getVerifySignEngine("ccom34"), CryptoComLoadError);
    // Type ids are matched with their case, so "STD" is unknown although "std" works.
    EXPECT_THROW(getVerifySignEngine("STD"), FunctionNotImplemented);
    EXPECT_THROW(getVerifySignEngine("rutoken"), FunctionNotImplemented);
    // A null store is a caller's mistake and gets invalid_argument; a real store that has no
    // device engine gets FunctionNotImplemented.
    EXPECT_THROW(getDeviceVerifySignEngine(nullptr), std::invalid_argument);
    EXPECT_THROW(getDeviceVerifySignEngine(
                     std::make_shared<testsupport::FakeKeyStore>(keystore_kind::kToken)),
                 FunctionNotImplemented);
}

TEST(VerifySignCryptoApi, RefusesGost2001InUMarvModeAndAsksTheCspOtherwise) {
    // Construction has to succeed without the CSP: the load error is expected only from the
    // verifySign calls below.
    VerifySignCryptoApi engine(getDigestEngine("std"), "cryptopro");
    const Bytes key(64, 1);
    EXPECT_THROW(engine.verifySign(Bytes{1}, Bytes(64, 1), key, Algorithm(a::kGost3410_2001),
                                   "1.2.643.2.2.35.1", true),
                 FunctionNotImplemented);
    // Reaching the CSP load error is the proof here: the same mode with a 2012 key passes the
    // refusal above and gets as far as asking for the provider.
    EXPECT_THROW(engine.verifySign(Bytes{1}, Bytes(64, 1), key, Algorithm(a::kGost3410_2012_256),
                                   "1.2.643.2.2.35.1", true),
                 CryptoProCSPLoadError);
    EXPECT_THROW(engine.verifySign(Bytes{1}, Bytes(64, 1), key, Algorithm(a::kGost3410_2001),
                                   "1.2.643.2.2.35.1", false),
                 CryptoProCSPLoadError);
}

// CMS signers made by OpenSSL with its GOST engine.
class VerifySignEngineCms : public ::testing::Test {
protected:
    void SetUp() override {
        content_ = testsupport::bytesOf("content to sign");
        testsupport::writeFile(folder_ / "content.bin", content_);
        // The request command needs a distinguished_name section even though -subj supplies the
        // name, and the machine's own configuration is switched off in openssl().
        testsupport::writeFile(folder_ / "openssl.cnf",
                               testsupport::bytesOf("[req]\ndistinguished_name = dn\n[dn]\n"));
        // A failure is only recorded, not reported, so that each test can skip. Parameter set A is
        // the curve of 1.2.643.2.2.35.1, the set the tests below pass with this key.
        ready_ = openssl(
                     "req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A "
                     "-md_gost94 -nodes -keyout " +
                     path("key.pem") + " -subj /CN=signer -days 30 -config " + path("openssl.cnf") +
                     " -out " + path("cert.pem"))
                     .exitCode == 0;
    }

    std::string path(const std::string& name) const { return shellQuoted(folder_ / name); }

    // Pointing OPENSSL_CONF at /dev/null keeps local settings out of the result, and joining
    // stderr to the output lets a failed signing show its reason in the test message.
    testsupport::CommandResult openssl(const std::string& arguments) const {
        return testsupport::runCommand("OPENSSL_CONF=/dev/null openssl " + arguments + " 2>&1");
    }

    // Signs content.bin with the fixture's key and returns the parsed signers. Every call
    // overwrites out.p7s, which is harmless because the file is read back before returning. The
    // content stays outside the CMS, so tests hand it to the engine themselves; -binary keeps its
    // bytes from being translated before hashing.
    std::vector<SignerInfo> signers(const std::string& options) {
        const auto made = openssl("cms -sign -engine gost -binary -in " + path("content.bin") +
                                  " -signer " + path("cert.pem") + " -inkey " + path("key.pem") +
                                  " -outform DER -out " + path("out.p7s") + " " + options);
        // A fatal assertion cannot be used in a function that returns a value, so a failed signing
        // is noted and the read still follows.
        EXPECT_EQ(made.exitCode, 0) << made.output;
        return SignedData(testsupport::readFile(folder_ / "out.p7s"), 1).signerInfos();
    }

    testsupport::TemporaryFolder folder_;
    Bytes content_;
    bool ready_ = false;
};

TEST_F(VerifySignEngineCms, SigningCertificateHashIsCheckedWhenPresent) {
    if (!ready_) {
        GTEST_SKIP() << "skip condition openssl-cannot-make-gost-keys: OpenSSL with the GOST "
                        "engine cannot make a GOST key";
    }
    VerifySignStd engine;
    // Signed without -cades, this signer carries no signing-certificate hash, and verifyCertDigest
    // must accept it as having nothing to compare.
    const SignerInfo plain = signers("").at(0);
    const SignerInfo cades = signers("-cades -md md_gost94").at(0);
    EXPECT_TRUE(engine.verifyCertDigest(plain));
    EXPECT_TRUE(engine.verifyCertDigest(cades));
    EXPECT_TRUE(engine.verifyCades(content_, {cades}));

    // The same signer named with another certificate.
    const X509 other(pemToDerCertificate(testsupport::readFile(kFixtureCertificate)));
    // Only the certificate changes; the signature and the signed attributes still belong to the
    // first one, so the hash inside them no longer fits.
    const SignerInfo renamed(cades.serial(), cades.signature(), cades.signedAttributes(),
                             cades.signatureAlgorithm(), cades.digestAlgorithm(), other);
    EXPECT_FALSE(engine.verifyCertDigest(renamed));
    // The good signer comes first on purpose: a check that stopped after one success would return
    // true here.
    EXPECT_FALSE(engine.verifyCades(content_, {cades, renamed}));
    const SignerInfo withoutCertificate(cades.serial(), cades.signature(), cades.signedAttributes(),
                                        cades.signatureAlgorithm(), cades.digestAlgorithm(),
                                        X509());
    EXPECT_THROW(engine.verifyCertDigest(withoutCertificate), CertificateNotFound);
}

TEST_F(VerifySignEngineCms, CallerKeyStandsInForOneSignerOnly) {
    if (!ready_) {
        GTEST_SKIP() << "skip condition openssl-cannot-make-gost-keys: OpenSSL with the GOST "
                        "engine cannot make a GOST key";
    }
    VerifySignStd engine;
    // Without certificates in the CMS the engine has no key of its own, so the test reads it from
    // cert.pem.
    const SignerInfo signer = signers("-nocerts").at(0);
    const PublicKey key =
        X509(pemToDerCertificate(testsupport::readFile(folder_ / "cert.pem"))).publicKey(0);
    // The key was made on the curve of 35.1; the key-exchange set 36.0 names the same curve and
    // must verify too.
    EXPECT_TRUE(engine.verifyCmsSign(content_, {signer}, false, key, "1.2.643.2.2.36.0"));
    EXPECT_THROW(engine.verifyCmsSign(content_, {signer}, false, key, ""), Gost3410ECParamsEmpty);
    EXPECT_THROW(engine.verifyCmsSign(content_, {signer}, false, key, "1.2.643.7.1.2.1.2.1"),
                 Gost3410ECParamsIncompatible);
    // Even the same signer given twice counts as two, because one caller key can stand for one
    // signer only.
    EXPECT_THROW(engine.verifyCmsSign(content_, {signer, signer}, false, key, "1.2.643.2.2.35.1"),
                 std::invalid_argument);
    EXPECT_THROW(engine.verifyCmsSign(content_, {}, false, key, "1.2.643.2.2.35.1"),
                 std::invalid_argument);
    EXPECT_THROW(engine.verifyCades(content_, {}), std::invalid_argument);
    EXPECT_THROW(engine.verifyCmsSign(content_, {signer}, false, PublicKey(), "1.2.643.2.2.35.1"),
                 PublicKeyEmpty);
    EXPECT_THROW(engine.verifyCmsSign({}, {signer}, false, key, "1.2.643.2.2.35.1"),
                 std::runtime_error);
    EXPECT_THROW(engine.verifyRawSign(content_, {}, key, Algorithm(a::kGost3410_2001),
                                      "1.2.643.2.2.35.1", false),
                 std::runtime_error);
    // The signature is filled with 64 bytes so that the empty key is the reason for the error, not
    // the empty signature tested above.
    EXPECT_THROW(engine.verifyRawSign(content_, Bytes(64, 1), PublicKey(),
                                      Algorithm(a::kGost3410_2001), "1.2.643.2.2.35.1", false),
                 PublicKeyEmpty);
}

// A signer without signed attributes signs the content itself.
TEST_F(VerifySignEngineCms, SignerWithoutSignedAttributesIsCheckedOverTheContent) {
    if (!ready_) {
        GTEST_SKIP() << "skip condition openssl-cannot-make-gost-keys: OpenSSL with the GOST "
                        "engine cannot make a GOST key";
    }
    VerifySignStd engine;
    const SignerInfo signer = signers("-noattr").at(0);
    // Stops the test if attributes are present after all, since the checks below would then
    // exercise the signed-attributes path instead.
    ASSERT_TRUE(signer.signedAttributes().empty());
    const PublicKey key =
        X509(pemToDerCertificate(testsupport::readFile(folder_ / "cert.pem"))).publicKey(0);
    Bytes tampered = content_;
    // One flipped bit is enough: the last letter n (0x6E) becomes o (0x6F), and the length stays
    // the same.
    tampered.back() ^= 0x01;
    EXPECT_TRUE(engine.verifyCades(content_, {signer}));
    EXPECT_FALSE(engine.verifyCades(tampered, {signer}));
    EXPECT_TRUE(engine.verifyCmsSign(content_, {signer}, false, key, "1.2.643.2.2.35.1"));
    EXPECT_FALSE(engine.verifyCmsSign(tampered, {signer}, false, key, "1.2.643.2.2.35.1"));
    // Empty content is an error rather than a failed check, so callers must expect an exception
    // here and not false.
    EXPECT_THROW(engine.verifyCades({}, {signer}), std::runtime_error);
    const SignerInfo withoutCertificate(signer.serial(), signer.signature(), {},
                                        signer.signatureAlgorithm(), signer.digestAlgorithm(),
                                        X509());
    EXPECT_THROW(engine.verifyCades(content_, {withoutCertificate}), CertificateNotFound);
}

}  // namespace

}  // namespace verify_sign_engine_test
