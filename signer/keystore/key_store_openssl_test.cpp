// What the key-store base class makes with a key, checked by OpenSSL with its
// GOST engine: CMS signatures and certification requests.

#include <gtest/gtest.h>

#include <string>

#include "common/algorithm_entries.h"
#include "common/hex.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "pki/der.h"
#include "signer/keystore/digest_std.h"
#include "signer/testing/fake_key_store.h"
#include "tests/support/test_support.h"

namespace key_store_openssl_test {

namespace {

using testsupport::FakeKeyStore;
using testsupport::shellQuoted;

constexpr const char* kConfig = "[req]\ndistinguished_name = dn\n[dn]\n";

class FakeKeyStoreOpenSslIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::writeFile(folder_ / "openssl.cnf", testsupport::bytesOf(kConfig));
        const auto made = openssl(
            "req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -md_gost94 -nodes "
            "-keyout " +
            path("key.pem") + " -subj /CN=QUOLT-test -days 30 -config " + path("openssl.cnf") +
            " -outform DER -out " + path("cert.der"));
        if (made.exitCode != 0) {
            GTEST_SKIP() << "skip condition openssl-cannot-make-gost-keys: OpenSSL with the GOST "
                            "engine cannot make a GOST key: "
                         << made.output;
        }
        ASSERT_EQ(openssl("x509 -engine gost -inform DER -in " + path("cert.der") + " -out " +
                          path("cert.pem"))
                      .exitCode,
                  0);

        // The private key as a 32-byte big-endian number, for our GOST library.
        const auto printed = openssl("pkey -engine gost -in " + path("key.pem") + " -text -noout");
        const std::string marker = "Private key: ";
        const auto at = printed.output.find(marker);
        ASSERT_NE(at, std::string::npos) << printed.output;
        const std::string hex = printed.output.substr(
            at + marker.size(), printed.output.find('\n', at) - at - marker.size());
        store_.addMediumKey("signer", utils::fromHex(utils::padLeft(hex, 64)));
        // The combined entry: the identifier X.509 and OpenSSL use for these
        // signatures (a bare "GOST R 34.10-2001" key names its key OID there).
        store_.medium.at("signer").record.setSignAlgorithm(
            Algorithm(algorithms::kGost3410_2001WithGost3411_94));
        store_.medium.at("signer").record.setCertificate(
            X509(testsupport::readFile(folder_ / "cert.der")));
        key_ = store_.findKeyByAlias("signer", false);
    }

    std::string path(const std::string& name) const { return shellQuoted(folder_ / name); }

    testsupport::CommandResult openssl(const std::string& arguments) const {
        return testsupport::runCommand("OPENSSL_CONF=/dev/null openssl " + arguments + " 2>&1");
    }

    // The signed attributes of detached content: its type and GOST R 34.11-94 hash.
    static pkcs9::Attributes attributesFor(const Bytes& content) {
        DigestStd engine;
        const Bytes hash = engine.digest(content, Algorithm(algorithms::kGost3411_94), false,
                                         oid::kGost3411_94CryptoProParamSet);
        pkcs9::Attributes attributes;
        attributes.addValue(oid::kContentType, der::encodeOid(oid::kCmsData));
        attributes.addValue(oid::kMessageDigest, der::encodeOctetString(hash));
        return attributes;
    }

    testsupport::TemporaryFolder folder_;
    FakeKeyStore store_;
    KeyStore::Key key_;
};

TEST_F(FakeKeyStoreOpenSslIntegration, CmsSignaturesVerify) {
    const Bytes first = testsupport::bytesOf("Платёжное поручение № 1");
    const Bytes second = testsupport::randomBytes(5000, 8);
    const auto signatures =
        store_.cmsSign(key_, {attributesFor(first), attributesFor(second)}, false);
    ASSERT_EQ(signatures.size(), 2u);

    const struct {
        const char* name;
        const Bytes& content;
        const SignedData& cms;
    } items[] = {{"first", first, signatures[0]}, {"second", second, signatures[1]}};
    for (const auto& item : items) {
        SCOPED_TRACE(item.name);
        const std::string name = item.name;
        testsupport::writeFile(folder_ / (name + ".bin"), item.content);
        testsupport::writeFile(folder_ / (name + ".p7s"), item.cms.encode(true));
        const auto verified = openssl("cms -verify -engine gost -binary -inform DER -in " +
                                      path(name + ".p7s") + " -content " + path(name + ".bin") +
                                      " -CAfile " + path("cert.pem") + " -out /dev/null");
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
        EXPECT_NE(verified.output.find("Verification successful"), std::string::npos)
            << verified.output;
    }

    // The other item's content does not verify under the first signature.
    const auto mismatched = openssl("cms -verify -engine gost -binary -inform DER -in " +
                                    path("first.p7s") + " -content " + path("second.bin") +
                                    " -CAfile " + path("cert.pem") + " -out /dev/null");
    EXPECT_NE(mismatched.exitCode, 0) << mismatched.output;
}

TEST_F(FakeKeyStoreOpenSslIntegration, RequestsVerify) {
    SubjectDN subject;
    subject.commonName = "Иванов Иван";
    subject.organization = "ООО \"Ромашка\"";
    subject.country = "RU";
    RequestExtensions extensions;
    extensions.includeSubjSignTool = true;
    const Bytes pem = store_.createPkcs10(key_, subject, extensions, false, Algorithm());
    // The signing tool was named after the key's crypto type.
    EXPECT_EQ(extensions.subjSignTool, "ПБЗИ \"Агава-С 5.0\"");

    testsupport::writeFile(folder_ / "request.pem", pem);
    const auto verified = openssl("req -engine gost -in " + path("request.pem") +
                                  " -verify -noout -text -nameopt multiline,utf8,-esc_msb");
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_NE(verified.output.find("verify OK"), std::string::npos) << verified.output;
    EXPECT_NE(verified.output.find("Иванов Иван"), std::string::npos) << verified.output;

    const Bytes der =
        store_.pkcs10Sign(key_, Pkcs10(pkcs10::pem_to_x509(pem)).requestInfo(), true, Algorithm());
    testsupport::writeFile(folder_ / "request.der", der);
    const auto verifiedDer =
        openssl("req -engine gost -inform DER -in " + path("request.der") + " -verify -noout");
    EXPECT_EQ(verifiedDer.exitCode, 0) << verifiedDer.output;
}

}  // namespace

}  // namespace key_store_openssl_test
