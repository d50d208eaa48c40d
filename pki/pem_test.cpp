#include "pki/pem.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/base64.h"
#include "common/message_catalog.h"
#include "tests/support/test_support.h"

namespace pem_test {

namespace {

using testsupport::bytesOf;

const std::string kBegin = "-----BEGIN CERTIFICATE-----";
const std::string kEnd = "-----END CERTIFICATE-----";

std::string textOf(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

Bytes sampleDer(std::size_t size) {
    return testsupport::randomBytes(size, 7);
}

void expectNotPem(const std::string& text) {
    setCatalogLanguage(kLanguageEnglish);
    try {
        pemToDerCertificate(bytesOf(text));
        ADD_FAILURE() << "converted: " << text;
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Certificate data format is not PEM") << text;
    }
    setCatalogLanguage(kLanguageRussian);
}

TEST(Pem, RecognisesTheBeginMarkersAnywhere) {
    EXPECT_TRUE(isPemCertificate(bytesOf("subject=x\n" + kBegin + "\n")));
    EXPECT_FALSE(isPemCertificate(bytesOf(kEnd + "\n")));
    EXPECT_FALSE(isPemCertificate(bytesOf("-----BEGIN X509 CRL-----")));
    EXPECT_FALSE(isPemCertificate({}));
    Bytes withNul = bytesOf("\x30\x82");
    withNul.push_back(0);
    const Bytes marker = bytesOf(kBegin);
    withNul.insert(withNul.end(), marker.begin(), marker.end());
    EXPECT_TRUE(isPemCertificate(withNul));
    EXPECT_TRUE(isPemCrl(bytesOf("-----BEGIN X509 CRL-----")));
    EXPECT_FALSE(isPemCrl(bytesOf(kBegin)));
}

TEST(Pem, WritesLinesOf64CharactersEndingInLf) {
    struct Case {
        std::size_t derSize;
        std::size_t fullLines;
        std::size_t lastLine;
    };
    for (const Case& c :
         {Case{1000, 20, 56}, Case{96, 1, 64}, Case{48, 0, 64}, Case{0, 0, 0}, Case{1, 0, 4}}) {
        const Bytes der = sampleDer(c.derSize);
        const std::string encoded = utils::base64Encode(der);
        std::string expected = kBegin + "\n";
        for (std::size_t i = 0; i < c.fullLines; ++i) {
            expected += encoded.substr(i * 64, 64) + "\n";
        }
        expected += encoded.substr(c.fullLines * 64) + "\n" + kEnd + "\n";
        EXPECT_EQ(encoded.size() - c.fullLines * 64, c.lastLine);
        const Bytes pem = derToPemCertificate(der);
        EXPECT_EQ(textOf(pem), expected) << c.derSize;
        EXPECT_EQ(pemToDerCertificate(pem), der) << c.derSize;
    }
    EXPECT_EQ(textOf(derToPemCertificate({})), kBegin + "\n\n" + kEnd + "\n");
}

TEST(Pem, PemInputIsReturnedUnchanged) {
    const Bytes pem = bytesOf("note\r\n" + kBegin + "\r\nAAAA\r\n" + kEnd);
    EXPECT_EQ(derToPemCertificate(pem), pem);
}

TEST(Pem, ReadsCommonLayoutsOfTheSameCertificate) {
    const Bytes der = sampleDer(300);
    const std::string lf = textOf(derToPemCertificate(der));
    std::string crlf;
    for (char c : lf) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    for (const std::string& text : {
             lf,
             crlf,
             "subject=/CN=Test\nissuer=/CN=Test\n" + lf,
             lf + "\n",
             lf + "\r\n\r\n",
             kBegin + utils::base64Encode(der) + kEnd,
         }) {
        EXPECT_EQ(pemToDerCertificate(bytesOf(text)), der) << text;
    }
}

TEST(Pem, RefusesTextsWithoutSoundMarkers) {
    const std::string body = utils::base64Encode(sampleDer(30));
    expectNotPem("");
    expectNotPem(body);
    expectNotPem(kEnd + "\n" + body + "\n" + kEnd);
    // The end marker is missing or does not close the text.
    expectNotPem(kBegin + "\n" + body + "\n");
    expectNotPem(kBegin + "\n" + body + "\n" + kEnd + " ");
    // Markers that overlap: the text ends within the end marker's length.
    expectNotPem(kBegin);
    expectNotPem(kBegin + "-----END");
    expectNotPem("-----BEGIN CERTIFICATE-----END CERTIFICATE-----");
    // The CRL converter says the same.
    EXPECT_THROW(pemToDerCrl(bytesOf("-----BEGIN X509 CRL-----")), std::invalid_argument);
    EXPECT_THROW(pemToDerCrl(bytesOf(kBegin + "\n" + body + "\n" + kEnd)), std::invalid_argument);
}

TEST(Pem, BodiesThatAreNotBase64FailInTheDecoder) {
    const Bytes der = sampleDer(30);
    const std::string body = utils::base64Encode(der);
    const std::string one = textOf(derToPemCertificate(der));
    for (const std::string& text : {
             kBegin + "\n" + body.substr(0, 8) + " " + body.substr(8) + "\n" + kEnd,
             kBegin + "\n" + body + "\n" + kEnd + "\ntrailer\n" + kEnd,
             one + one,
             kBegin + "\n" + body.substr(1) + "\n" + kEnd,
         }) {
        EXPECT_THROW(pemToDerCertificate(bytesOf(text)), std::invalid_argument) << text;
    }
    // An empty body is empty DER.
    EXPECT_TRUE(pemToDerCertificate(bytesOf(kBegin + kEnd)).empty());
}

// PEM and DER as OpenSSL converts them, for certificates made now.
class PemIntegration : public ::testing::Test {
protected:
    std::string run(const std::string& command) {
        const auto result = testsupport::runCommand(
            "cd " + testsupport::shellQuoted(folder_.path()) + " && " + command + " 2>&1");
        EXPECT_EQ(result.exitCode, 0) << command << "\n" << result.output;
        return result.output;
    }

    void expectOpenSslAgrees(const std::string& pemName) {
        run("openssl x509 -in " + pemName + " -outform DER -out cert.der");
        const Bytes pem = testsupport::readFile(folder_ / pemName);
        const Bytes der = testsupport::readFile(folder_ / "cert.der");
        ASSERT_TRUE(isPemCertificate(pem));
        EXPECT_EQ(pemToDerCertificate(pem), der);
        // OpenSSL writes the same armour as we do.
        run("openssl x509 -inform DER -in cert.der -out again.pem");
        EXPECT_EQ(textOf(derToPemCertificate(der)),
                  textOf(testsupport::readFile(folder_ / "again.pem")));
        // And reads ours.
        testsupport::writeFile(folder_ / "ours.pem", derToPemCertificate(der));
        run("openssl x509 -in ours.pem -outform DER -out ours.der");
        EXPECT_EQ(testsupport::readFile(folder_ / "ours.der"), der);
    }

    testsupport::TemporaryFolder folder_;
};

TEST_F(PemIntegration, RsaCertificate) {
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -subj '/CN=PEM test' "
        "-days 2 -out cert.pem");
    expectOpenSslAgrees("cert.pem");
}

TEST_F(PemIntegration, GostCertificate) {
    run("openssl req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -nodes "
        "-keyout key.pem -subj '/CN=Проверка PEM' -utf8 -days 2 -out cert.pem");
    expectOpenSslAgrees("cert.pem");
}

TEST_F(PemIntegration, RevocationList) {
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj '/CN=PEM CA' "
        "-days 2 -out ca.pem");
    testsupport::writeFile(folder_ / "index.txt", {});
    testsupport::writeFile(folder_ / "ca.cnf",
                           bytesOf("[ca]\ndefault_ca=ca\n[ca]\ndatabase=index.txt\n"
                                   "default_md=sha256\ndefault_crl_days=2\n"));
    run("openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out crl.pem");
    run("openssl crl -in crl.pem -outform DER -out crl.der");
    const Bytes pem = testsupport::readFile(folder_ / "crl.pem");
    EXPECT_TRUE(isPemCrl(pem));
    EXPECT_FALSE(isPemCertificate(pem));
    EXPECT_EQ(pemToDerCrl(pem), testsupport::readFile(folder_ / "crl.der"));
}

}  // namespace

}  // namespace pem_test
