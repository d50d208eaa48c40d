#include "pki/certificate_assembly.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

#include "common/hex.h"
#include "common/shared_constants.h"
#include "pki/crypto/sha.h"
#include "pki/der.h"
#include "pki/key_usage.h"
#include "pki/pkcs10.h"
#include "pki/testing/test_certificate.h"
#include "pki/x509.h"
#include "pki/x509_errors.h"

namespace certificate_assembly_test {

namespace {

using namespace algorithms;

Bytes hex(std::string_view text) {
    return utils::fromHex(text);
}

using testcertificate::counting;

PublicKeyInfo gostKey() {
    return PublicKeyInfo(Algorithm(kGost3410_2001),
                         std::string(oid::kGost3410_2001CryptoProAParamSet),
                         std::string(oid::kGost3411_94CryptoProParamSet), PublicKey(counting(64)));
}

PublicKeyInfo rsaKey() {
    return PublicKeyInfo(Algorithm(kRsaEncryption), "", "",
                         PublicKey(RsaPublicKey{Bytes(128, 0xC5), 65537}));
}

// A request whose subject has every field the certificate uses but the
// locality, and an organization the certificate must not carry.
Bytes request(const PublicKeyInfo& key, const Algorithm& signatureAlgorithm,
              const RequestExtensions& extensions) {
    Pkcs10RequestInfo info;
    info.subject.country = "RU";
    info.subject.stateOrProvince = "77 Москва";
    info.subject.organization = "ООО Ромашка";
    info.subject.organizationalUnit = "Отдел";
    info.subject.givenName = "Иван";
    info.subject.surname = "Иванов";
    info.subject.commonName = "Иванов Иван";
    info.publicKeyInfo = key;
    info.extensions = extensions;
    return Pkcs10(signatureAlgorithm, info.encode(), Bytes(64, 0x5A)).encode();
}

Bytes rdn(std::string_view type, std::string_view text) {
    return der::encodeSet(
        {der::encodeSequence({der::encodeOid(type), der::encodeUtf8String(text)})});
}

const std::pair<Asn1Time, Asn1Time> kValidity{Asn1Time("250101000000Z"),
                                              Asn1Time("20550101000000Z")};

TEST(TbsCertificate, NamesAreWrittenAsTheBankReceivesThem) {
    const TbsCertificate tbs(request(gostKey(), Algorithm(kGost3410_2001WithGost3411_94), {}),
                             hex("0102"), kValidity);
    const X509 certificate(tbs, der::encodeBitString(Bytes(64, 0x77), 0));

    // The request's common name twice, its organization nowhere; country as
    // a PrintableString, the empty locality left out.
    const Bytes country = der::encodeSet(
        {der::encodeSequence({der::encodeOid(oid::kCountryName),
                              der::encodeTagged(der::kPrintableString, hex("5255"))})});
    EXPECT_EQ(certificate.issuer(),
              der::encodeSequence({country, rdn(oid::kOrganizationName, "Иванов Иван"),
                                   rdn(oid::kCommonName, "Иванов Иван")}));
    EXPECT_EQ(certificate.subject(),
              der::encodeSequence({rdn(oid::kStateOrProvinceName, "77 Москва"), country,
                                   rdn(oid::kGivenName, "Иван"), rdn(oid::kSurname, "Иванов"),
                                   rdn(oid::kCommonName, "Иванов Иван")}));
    const Bytes bytes = certificate.der();
    const std::string der(bytes.begin(), bytes.end());
    EXPECT_EQ(der.find("Ромашка"), std::string::npos);
    EXPECT_EQ(tbs.issuer().organization, "Иванов Иван");
}

TEST(TbsCertificate, CountryIsTwoLatinLetters) {
    for (const char* country : {"RUS", "R", "12"}) {
        SCOPED_TRACE(country);
        Pkcs10RequestInfo info;
        info.subject.country = country;
        info.subject.commonName = "Иванов Иван";
        info.publicKeyInfo = gostKey();
        const Bytes bad =
            Pkcs10(Algorithm(kGost3410_2001WithGost3411_94), info.encode(), Bytes(64, 0x5A))
                .encode();
        EXPECT_THROW(TbsCertificate(bad, hex("01"), kValidity), std::invalid_argument);
    }
}

TEST(TbsCertificate, ValidityUpTo2049IsUtcTime) {
    const struct {
        const char* given;
        const char* written;
    } cases[] = {
        {"20250101000000Z", "250101000000Z"},   {"20491231235959Z", "491231235959Z"},
        {"19500101000000Z", "500101000000Z"},   {"20500101000000Z", "20500101000000Z"},
        {"19491231235959Z", "19491231235959Z"}, {"250101000000Z", "250101000000Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const TbsCertificate tbs(request(gostKey(), Algorithm(kGost3410_2001WithGost3411_94), {}),
                                 hex("01"), {Asn1Time(c.given), Asn1Time(c.given)});
        EXPECT_EQ(tbs.notBefore().text(), c.written);
        EXPECT_EQ(tbs.notAfter().encode(), Asn1Time(c.written).encode());
    }
}

TEST(TbsCertificate, CertificateHasVersion3SerialValidityAndBareAlgorithms) {
    const TbsCertificate tbs(request(rsaKey(), Algorithm(kSha256WithRsa), {}), hex("80FF"),
                             kValidity);
    const Bytes signature = der::encodeBitString(Bytes(128, 0x33), 0);
    const X509 certificate(tbs, signature, hex("0005"));
    EXPECT_EQ(certificate.id(), hex("0005"));
    EXPECT_EQ(certificate.tbsVersion(), 2);
    // An unsigned number: a sign byte keeps it positive.
    EXPECT_EQ(certificate.serial(), hex("0080FF"));
    const auto [notBefore, notAfter] = certificate.validityPeriod();
    EXPECT_EQ(notBefore.encode(), kValidity.first.encode());
    EXPECT_EQ(notAfter.encode(), kValidity.second.encode());
    EXPECT_EQ(notAfter.tag(), Asn1Time::kGeneralizedTime);

    // Both identifiers are SEQUENCE { OID } without NULL, also for RSA.
    const Bytes bare = der::encodeSequence({der::encodeOid(kSha256WithRsa.oid)});
    const der::ElementList parts = der::decodeSequence(certificate.der());
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], tbs.encode());
    EXPECT_EQ(parts[1], bare);
    EXPECT_EQ(parts[2], signature);
    EXPECT_EQ(certificate.certInfo()[2], bare);
    EXPECT_EQ(certificate.algorithm(), Algorithm(kSha256WithRsa));
    EXPECT_EQ(certificate.keyInfo()[0], rsaKey().encodeAlgorithmIdentifier());
}

// The Extension elements of a certificate.
der::ElementList extensionsOf(const TbsCertificate& tbs) {
    return der::decodeSequence(Tlv(tbs.extensions()).value());
}

Bytes subjectKeyIdentifier(const Bytes& hashed) {
    return der::encodeSequence(
        {der::encodeOid(oid::kSubjectKeyIdentifier),
         der::encodeOctetString(der::encodeOctetString(icrypto::Sha1().digest(hashed)))});
}

TEST(TbsCertificate, SubjectKeyIdentifierFollowsTheRequestedExtensions) {
    RequestExtensions extensions;
    extensions.keyUsage = keyusage::kDigitalSignature | keyusage::kNonRepudiation;
    extensions.keyUsageCritical = true;
    extensions.extendedKeyUsage = {"1.3.6.1.5.5.7.3.4"};
    extensions.customExtensions = {{"1.2.3.4", hex("0500"), false}};
    const Bytes gostRequest =
        request(gostKey(), Algorithm(kGost3410_2001WithGost3411_94), extensions);
    const TbsCertificate tbs(gostRequest, hex("01"), kValidity);

    const Bytes requested = Tlv(pkcs10::encodeAttributes(extensions)).value();
    const der::ElementList expected =
        der::decodeSequence(*der::decodeSet(der::decodeSequence(requested)[1]).begin());
    const der::ElementList written = extensionsOf(tbs);
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(der::ElementList(written.begin(), written.begin() + 3), expected);
    // For a GOST key the hash is over the raw key bytes.
    EXPECT_EQ(written[3], subjectKeyIdentifier(counting(64)));

    // No extensions requested: the identifier alone.
    const TbsCertificate rsa(request(rsaKey(), Algorithm(kSha1WithRsa), {}), hex("01"), kValidity);
    // For an RSA key the hash is over the whole BIT STRING.
    EXPECT_EQ(extensionsOf(rsa), der::ElementList{subjectKeyIdentifier(rsaKey().key.encode())});
}

TEST(TbsCertificate, RequestErrorsPropagate) {
    EXPECT_THROW(TbsCertificate(hex("3000"), hex("01"), kValidity), Asn1DecodingError);
    EXPECT_THROW(TbsCertificate(hex("300602010102010102"), hex("01"), kValidity), ParsePkcs10Error);
}

}  // namespace

}  // namespace certificate_assembly_test
