// Certificates and requests made by OpenSSL (with its GOST engine) read by
// our accessors, and our requests checked by OpenSSL.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "common/hex.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "pki/der.h"
#include "pki/gost_params.h"
#include "pki/key_usage.h"
#include "pki/pkcs10.h"
#include "pki/x509.h"
#include "tests/support/test_support.h"

namespace pki_openssl_test {

namespace {

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::shellQuoted;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

const char* const kEngine = " -engine gost";

// Subject attributes with the Russian registration numbers, and the
// extensions both OpenSSL and our requests ask for.
const char* const kSubject =
    "/C=RU/ST=77 Москва/L=Москва/O=ООО \"Ромашка\"/OU=Отдел/CN=Иванов Иван/"
    "INN=007701234567/OGRN=1027700132195/SNILS=11223344595/emailAddress=ivanov@example.ru";

const char* const kConfig = R"([req]
distinguished_name = dn
string_mask = utf8only
[dn]
[v3]
basicConstraints = critical, CA:TRUE
keyUsage = critical, digitalSignature, nonRepudiation, keyCertSign
extendedKeyUsage = clientAuth, emailProtection
certificatePolicies = 1.2.643.100.113.1, 1.2.643.100.113.2
[request]
keyUsage = critical, digitalSignature, keyEncipherment, decipherOnly
extendedKeyUsage = 1.3.6.1.5.5.7.3.2, 1.2.643.2.2.34.6
certificatePolicies = 1.2.643.100.113.1
basicConstraints = CA:FALSE
1.2.643.100.111 = ASN1:FORMAT:UTF8,UTF8String:СКЗИ Тест
)";

struct KeyFamily {
    const char* name;
    const char* newKey;  // openssl options that make the key
    const char* digest;  // openssl digest option for signing
    const char* keyAlgorithm;
    const char* signatureAlgorithm;
    const char* paramsOid;
    const char* paramsName;
    bool opensslWritesOurKeyParameters;
};

const KeyFamily kFamilies[] = {
    {"rsa", "-newkey rsa:2048", "-sha256", "RSA encryption", "SHA-256 with RSA Encryption", "", "",
     true},
    {"gost2001", "-newkey gost2001 -pkeyopt paramset:A", "-md_gost94", "GOST R 34.10-2001",
     "GOST R 34.10-2001/GOST R 34.11-94", "1.2.643.2.2.35.1",
     "id-GostR3410-2001-CryptoPro-A-ParamSet", true},
    {"gost2001xchb", "-newkey gost2001 -pkeyopt paramset:XB", "-md_gost94", "GOST R 34.10-2001",
     "GOST R 34.10-2001/GOST R 34.11-94", "1.2.643.2.2.36.1",
     "id-GostR3410-2001-CryptoPro-XchB-ParamSet", true},
    {"gost2012_256", "-newkey gost2012_256 -pkeyopt paramset:B", "-md_gost12_256",
     "GOST R 34.10-2012-256", "GOST R 34.10-2012-256/GOST R 34.11-2012-256", "1.2.643.2.2.35.2",
     "id-GostR3410-2012-256-CryptoPro-B-ParamSet", true},
    {"gost2012_256tcb", "-newkey gost2012_256 -pkeyopt paramset:TCB", "-md_gost12_256",
     "GOST R 34.10-2012-256", "GOST R 34.10-2012-256/GOST R 34.11-2012-256", "1.2.643.7.1.2.1.1.2",
     "id-tc26-gost-3410-12-256-paramSetB", true},
    // For tc26 256-bit set A OpenSSL leaves out the digest parameter, which
    // we write.
    {"gost2012_256tca", "-newkey gost2012_256 -pkeyopt paramset:TCA", "-md_gost12_256",
     "GOST R 34.10-2012-256", "GOST R 34.10-2012-256/GOST R 34.11-2012-256", "1.2.643.7.1.2.1.1.1",
     "id-tc26-gost-3410-12-256-paramSetA", false},
    {"gost2012_512", "-newkey gost2012_512 -pkeyopt paramset:A", "-md_gost12_512",
     "GOST R 34.10-2012-512", "GOST R 34.10-2012-512/GOST R 34.11-2012-512", "1.2.643.7.1.2.1.2.1",
     "id-tc26-gost-3410-12-512-paramSetA", true},
};

bool isGost(const KeyFamily& family) {
    return std::string_view(family.name).starts_with("gost");
}

std::string engineFor(const KeyFamily& family) {
    return isGost(family) ? kEngine : "";
}

// "    commonName                = Иванов Иван" lines of one name block of
// `-nameopt multiline`, by field name.
std::map<std::string, std::string> nameFields(const std::string& output, const std::string& block) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(output);
    std::string line;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (!line.starts_with("    ")) {
            inside = line == block + "=";
            continue;
        }
        const size_t equals = line.find(" = ");
        if (inside && equals != std::string::npos) {
            fields[utils::trim(line.substr(0, equals))] = line.substr(equals + 3);
        }
    }
    return fields;
}

std::string valueOf(const std::string& output, const std::string& key) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with(key + "=")) {
            return line.substr(key.size() + 1);
        }
    }
    return "<missing " + key + ">";
}

// The first line that starts with text once its indentation is gone.
std::string lineWith(const std::string& output, const std::string& text) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string trimmed = utils::trim(line);
        if (trimmed.starts_with(text)) {
            return trimmed;
        }
    }
    return "<no line with " + text + ">";
}

// The time as OpenSSL prints it: "Dec  3 13:41:07 2026 GMT".
std::string opensslTime(const Asn1Time& time) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string& text = time.text();
    const bool utc = time.tag() == Asn1Time::kUtcTime;
    int year = std::stoi(text.substr(0, utc ? 2 : 4));
    if (utc) {
        year += year < 50 ? 2000 : 1900;
    }
    const std::string rest = text.substr(utc ? 2 : 4);
    char printed[64];
    std::snprintf(printed, sizeof printed, "%s %2d %s:%s:%s %d GMT",
                  months[std::stoi(rest.substr(0, 2)) - 1], std::stoi(rest.substr(2, 2)),
                  rest.substr(4, 2).c_str(), rest.substr(6, 2).c_str(), rest.substr(8, 2).c_str(),
                  year);
    return printed;
}

SubjectDN expectedSubject() {
    SubjectDN subject;
    subject.country = "RU";
    subject.stateOrProvince = "77 Москва";
    subject.locality = "Москва";
    subject.organization = "ООО \"Ромашка\"";
    subject.organizationalUnit = "Отдел";
    subject.commonName = "Иванов Иван";
    subject.inn = "007701234567";
    subject.ogrn = "1027700132195";
    subject.snils = "11223344595";
    subject.emailAddress = "ivanov@example.ru";
    return subject;
}

class OpenSslFolder : public ::testing::Test {
protected:
    void SetUp() override { writeFile(folder_ / "openssl.cnf", testsupport::bytesOf(kConfig)); }

    std::string path(const std::string& name) const { return shellQuoted(folder_ / name); }

    // Runs openssl with the arguments; its standard output and error.
    testsupport::CommandResult openssl(const std::string& arguments) const {
        return runCommand("OPENSSL_CONF=/dev/null openssl " + arguments + " 2>&1");
    }

    // The DER of the d=1 element number `index` of a file, located by
    // `openssl asn1parse`.
    Bytes topLevelElement(const std::string& file, int index) const {
        const auto parsed = openssl("asn1parse -inform DER -in " + path(file));
        std::istringstream lines(parsed.output);
        std::string line;
        int seen = 0;
        while (std::getline(lines, line)) {
            if (line.find(":d=1 ") == std::string::npos || seen++ != index) {
                continue;
            }
            const size_t offset = std::stoul(line);
            const size_t header = std::stoul(line.substr(line.find("hl=") + 3));
            const size_t length = std::stoul(line.substr(line.find(" l=") + 3));
            const Bytes whole = readFile(folder_ / file);
            return Bytes(whole.begin() + static_cast<std::ptrdiff_t>(offset),
                         whole.begin() + static_cast<std::ptrdiff_t>(offset + header + length));
        }
        return {};
    }

    TemporaryFolder folder_;
};

using X509OpenSslIntegration = OpenSslFolder;
using Pkcs10OpenSslIntegration = OpenSslFolder;

TEST_F(X509OpenSslIntegration, EveryAccessorAgreesWithOpenSsl) {
    for (const KeyFamily& family : kFamilies) {
        SCOPED_TRACE(family.name);
        const std::string file = std::string(family.name) + ".der";
        const auto made =
            openssl("req -x509" + engineFor(family) + " " + family.newKey + " " + family.digest +
                    " -nodes -keyout " + path(std::string(family.name) + ".key") +
                    " -utf8 -subj '" + kSubject + "' -days 365 -set_serial 0x00c3a5 -config " +
                    path("openssl.cnf") + " -extensions v3 -outform DER -out " + path(file));
        ASSERT_EQ(made.exitCode, 0) << made.output;

        const X509 certificate(readFile(folder_ / file));
        const auto printed = openssl("x509" + engineFor(family) + " -inform DER -in " + path(file) +
                                     " -noout -serial -subject -issuer -dates"
                                     " -nameopt multiline,utf8,-esc_msb");
        ASSERT_EQ(printed.exitCode, 0) << printed.output;
        EXPECT_EQ(certificate.tbsVersion(), 2);
        EXPECT_EQ(certificate.serial(), utils::fromHex("00C3A5"));
        EXPECT_EQ(utils::toHex(utils::trimLeadingZeros(certificate.serial())),
                  valueOf(printed.output, "serial"));
        EXPECT_EQ(certificate.subjectName(), nameFields(printed.output, "subject")["commonName"]);
        EXPECT_EQ(certificate.issuerName(), nameFields(printed.output, "issuer")["commonName"]);
        const SubjectDN subject = SubjectDNParser(SubjectDN{}).parse(certificate.subject());
        EXPECT_EQ(subject, expectedSubject());
        const auto fields = nameFields(printed.output, "subject");
        EXPECT_EQ(subject.inn, fields.at("INN"));
        EXPECT_EQ(subject.ogrn, fields.at("OGRN"));
        EXPECT_EQ(subject.snils, fields.at("SNILS"));
        EXPECT_EQ(subject.organization, fields.at("organizationName"));
        EXPECT_EQ(certificate.issuer(), certificate.subject());

        const auto [notBefore, notAfter] = certificate.validityPeriod();
        EXPECT_EQ(opensslTime(notBefore), valueOf(printed.output, "notBefore"));
        EXPECT_EQ(opensslTime(notAfter), valueOf(printed.output, "notAfter"));

        EXPECT_EQ(certificate.algorithm().name(), family.signatureAlgorithm);
        EXPECT_EQ(certificate.signAlgorithm().name(), family.keyAlgorithm);
        EXPECT_EQ(certificate.gost3410ParamsOid(), family.paramsOid);
        EXPECT_EQ(certificate.gost3410ParamsName(), family.paramsName);

        // The signature algorithm and the signature as OpenSSL located them.
        EXPECT_EQ(topLevelElement(file, 1), certificate.algorithm().encode());
        EXPECT_EQ(der::encodeBitString(certificate.signature(), 0), topLevelElement(file, 2));

        // The key as OpenSSL exports it.
        const std::string spkiFile = std::string(family.name) + ".spki";
        const auto exported =
            openssl("x509" + engineFor(family) + " -inform DER -in " + path(file) +
                    " -noout -pubkey 2>/dev/null | OPENSSL_CONF=/dev/null "
                    "openssl pkey" +
                    engineFor(family) + " -pubin -outform DER -out " + path(spkiFile));
        ASSERT_EQ(exported.exitCode, 0) << exported.output;
        const Bytes spki = readFile(folder_ / spkiFile);
        EXPECT_EQ(der::encodeSequence(certificate.keyInfo()), spki);
        const PublicKeyInfo read(spki);
        EXPECT_EQ(read.algorithm.name(), family.keyAlgorithm);
        EXPECT_EQ(read.paramsOid, family.paramsOid);
        EXPECT_EQ(read.key, certificate.publicKey(0));
        if (family.opensslWritesOurKeyParameters) {
            EXPECT_EQ(read.encode(), spki);
        } else {
            EXPECT_NE(read.encode(), spki);
            EXPECT_EQ(PublicKeyInfo(read.encode()).key, read.key);
        }
        if (isGost(family)) {
            const size_t keySize = gost3410KeySize(family.paramsOid) / 4;
            EXPECT_EQ(certificate.gostPublicKey(0).size(), keySize);
            EXPECT_EQ(PublicKey(certificate.gostPublicKey(1)).reverseGostKey().gostKey(),
                      certificate.gostPublicKey(0));
        } else {
            const auto modulus = openssl("x509 -inform DER -in " + path(file) + " -noout -modulus");
            EXPECT_EQ("Modulus=" + utils::toHex(certificate.rsaPublicKey().modulus) + "\n",
                      modulus.output);
            EXPECT_EQ(certificate.rsaPublicKey().exponent, 65537u);
        }
    }
}

TEST_F(X509OpenSslIntegration, Version1CertificateWithoutCommonName) {
    ASSERT_EQ(openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + path("v1.key"))
                  .exitCode,
              0);
    ASSERT_EQ(openssl("req -new -key " + path("v1.key") + " -subj '/O=No Common Name' -out " +
                      path("v1.csr"))
                  .exitCode,
              0);
    const auto made = openssl("x509 -req -in " + path("v1.csr") + " -signkey " + path("v1.key") +
                              " -days 30 -set_serial 5 -outform DER -out " + path("v1.der"));
    ASSERT_EQ(made.exitCode, 0) << made.output;

    const X509 certificate(readFile(folder_ / "v1.der"));
    const auto printed = openssl("x509 -inform DER -in " + path("v1.der") +
                                 " -noout -serial -subject -issuer -dates -text");
    EXPECT_NE(printed.output.find("Version: 1 (0x0)"), std::string::npos);
    EXPECT_EQ(certificate.tbsVersion(), 0);
    EXPECT_EQ(certificate.version(), utils::fromHex("00"));
    EXPECT_EQ(certificate.serial(), utils::fromHex("05"));
    EXPECT_EQ(valueOf(printed.output, "serial"), "05");
    EXPECT_EQ(certificate.subjectName(), "");
    EXPECT_EQ(fieldValueByObjId(der::decodeSequence(certificate.subject()), "2.5.4.10"),
              "No Common Name");
    EXPECT_EQ(opensslTime(certificate.validityPeriod().second),
              valueOf(printed.output, "notAfter"));
    EXPECT_EQ(certificate.algorithm().name(), "SHA-256 with RSA Encryption");
    EXPECT_EQ(certificate.signAlgorithm().name(), "RSA encryption");
}

TEST_F(Pkcs10OpenSslIntegration, ReadsOpenSslRequests) {
    for (const KeyFamily& family : kFamilies) {
        SCOPED_TRACE(family.name);
        const std::string file = std::string(family.name) + ".csr";
        const auto made =
            openssl("req -new" + engineFor(family) + " " + family.newKey + " " + family.digest +
                    " -nodes -keyout " + path(std::string(family.name) + ".key") +
                    " -utf8 -subj '" + kSubject + "' -config " + path("openssl.cnf") +
                    " -reqexts request -outform DER -out " + path(file));
        ASSERT_EQ(made.exitCode, 0) << made.output;

        const Pkcs10 request(readFile(folder_ / file));
        const auto text = openssl("req" + engineFor(family) + " -inform DER -in " + path(file) +
                                  " -noout -text -subject -nameopt multiline,utf8,-esc_msb");
        ASSERT_EQ(text.exitCode, 0) << text.output;
        EXPECT_EQ(request.subject(), expectedSubject());
        EXPECT_EQ(request.subject().commonName, nameFields(text.output, "subject")["commonName"]);
        EXPECT_EQ(request.signatureAlgorithmOid(),
                  findSignAlgorithmByName(family.signatureAlgorithm).oid());

        const PublicKeyInfo key = request.publicKeyInfo();
        EXPECT_EQ(key.algorithm.name(), family.keyAlgorithm);
        EXPECT_EQ(key.paramsOid, family.paramsOid);
        EXPECT_EQ(key.encode() == request.infoElements()[2], family.opensslWritesOurKeyParameters);

        RequestExtensions expected;
        expected.keyUsage =
            keyusage::kDigitalSignature | keyusage::kKeyEncipherment | keyusage::kDecipherOnly;
        expected.keyUsageCritical = true;
        expected.extendedKeyUsage = {"1.3.6.1.5.5.7.3.2", "1.2.643.2.2.34.6"};
        expected.certificatePolicies = {"1.2.643.100.113.1"};
        expected.basicConstraints = true;
        // OpenSSL writes CA:FALSE as an empty sequence.
        expected.basicConstraintsCA = false;
        expected.includeSubjSignTool = true;
        expected.subjSignTool = "СКЗИ Тест";
        EXPECT_EQ(request.extensions(), expected);
        EXPECT_NE(text.output.find("Digital Signature, Key Encipherment, Decipher Only"),
                  std::string::npos);
        EXPECT_NE(text.output.find("TLS Web Client Authentication, 1.2.643.2.2.34.6"),
                  std::string::npos);
        EXPECT_NE(text.output.find("CA:FALSE"), std::string::npos);
    }
}

TEST_F(Pkcs10OpenSslIntegration, OurRequestsVerifyInOpenSsl) {
    for (const KeyFamily& family : kFamilies) {
        SCOPED_TRACE(family.name);
        const std::string name = family.name;
        const auto keyMade =
            openssl("req -new" + engineFor(family) + " " + family.newKey + " -nodes -keyout " +
                    path(name + ".key") + " -subj /CN=x -config " + path("openssl.cnf") + " -out " +
                    path(name + ".unused.csr"));
        ASSERT_EQ(keyMade.exitCode, 0) << keyMade.output;
        ASSERT_EQ(openssl("pkey" + engineFor(family) + " -in " + path(name + ".key") +
                          " -pubout -outform DER -out " + path(name + ".spki"))
                      .exitCode,
                  0);

        Pkcs10RequestInfo info;
        info.subject = expectedSubject();
        info.subject.title = "Главный бухгалтер";
        info.subject.ogrnIp = "304500116000157";
        info.publicKeyInfo = PublicKeyInfo(readFile(folder_ / (name + ".spki")));
        ASSERT_EQ(info.publicKeyInfo.algorithm.name(), family.keyAlgorithm);
        info.extensions.keyUsage =
            keyusage::kDigitalSignature | keyusage::kNonRepudiation | keyusage::kKeyEncipherment;
        info.extensions.keyUsageCritical = true;
        info.extensions.extendedKeyUsage = {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"};
        info.extensions.certificatePolicies = {"1.2.643.100.113.1", "1.2.643.100.113.2"};
        info.extensions.basicConstraints = true;
        info.extensions.includeSubjSignTool = true;
        info.extensions.subjSignTool = "СКЗИ \"Тест\"";
        info.extensions.customExtensions = {
            {"2.5.29.17",
             der::encodeSequence({der::encodeTagged(0x81, testsupport::bytesOf("a@b.ru"))}),
             false}};
        const Bytes requestInfo = info.encode();
        writeFile(folder_ / (name + ".info"), requestInfo);
        const auto signedInfo = openssl("dgst" + engineFor(family) + " " + family.digest +
                                        " -sign " + path(name + ".key") + " -out " +
                                        path(name + ".sig") + " " + path(name + ".info"));
        ASSERT_EQ(signedInfo.exitCode, 0) << signedInfo.output;

        const Pkcs10 request(findSignAlgorithmByName(family.signatureAlgorithm), requestInfo,
                             readFile(folder_ / (name + ".sig")));
        writeFile(folder_ / (name + ".csr"), request.encode());
        const auto verified =
            openssl("req" + engineFor(family) + " -inform DER -in " + path(name + ".csr") +
                    " -verify -noout -text -nameopt multiline,utf8,-esc_msb");
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
        EXPECT_NE(verified.output.find("verify OK"), std::string::npos) << verified.output;
        EXPECT_NE(verified.output.find("Digital Signature, Non Repudiation, Key Encipherment"),
                  std::string::npos)
            << verified.output;
        EXPECT_NE(verified.output.find("TLS Web Client Authentication, E-mail Protection"),
                  std::string::npos);
        EXPECT_NE(verified.output.find("Policy: Class of Signing Tool KC1"), std::string::npos)
            << verified.output;
        EXPECT_NE(verified.output.find("email:a@b.ru"), std::string::npos);
        EXPECT_EQ(lineWith(verified.output, "INN"), "INN                       = 007701234567");
        EXPECT_EQ(lineWith(verified.output, "OGRNIP"),
                  "OGRNIP                    = 304500116000157");
        EXPECT_EQ(lineWith(verified.output, "СКЗИ"), "СКЗИ \"Тест\"");

        // And reads back through our own reader.
        const Pkcs10 back(request.encode());
        EXPECT_EQ(back.subject(), info.subject);
        EXPECT_EQ(back.extensions(), info.extensions);
        EXPECT_EQ(back.publicKeyInfo().key, info.publicKeyInfo.key);
    }
}

TEST_F(Pkcs10OpenSslIntegration, PemRequestsUnwrap) {
    ASSERT_EQ(openssl("req -new -newkey rsa:1024 -nodes -keyout " + path("k.pem") +
                      " -subj /CN=PEM -config " + path("openssl.cnf") + " -out " + path("r.pem"))
                  .exitCode,
              0);
    ASSERT_EQ(openssl("req -in " + path("r.pem") + " -outform DER -out " + path("r.der")).exitCode,
              0);
    const Bytes pem = readFile(folder_ / "r.pem");
    ASSERT_TRUE(pkcs10::isPem(pem));
    EXPECT_EQ(pkcs10::pem_to_x509(pem), readFile(folder_ / "r.der"));
    EXPECT_EQ(Pkcs10(pkcs10::pem_to_x509(pem)).subject().commonName, "PEM");
}

}  // namespace

}  // namespace pki_openssl_test
