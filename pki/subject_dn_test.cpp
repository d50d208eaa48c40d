#include "pki/subject_dn.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "pki/der.h"
#include "pki/x509_errors.h"

namespace subject_dn_test {

namespace {

Bytes attribute(std::string_view oid, uint8_t tag, std::string_view text) {
    return der::encodeSequence(
        {der::encodeOid(oid), der::encodeTagged(tag, Bytes(text.begin(), text.end()))});
}

Bytes rdn(const Bytes& attributeElement) {
    return der::encodeSet({attributeElement});
}

SubjectDN parse(const Bytes& name) {
    return SubjectDNParser(SubjectDN{}).parse(name);
}

TEST(SubjectDN, EncodesOneRdnPerField) {
    SubjectDN subject;
    subject.commonName = "Test";
    EXPECT_EQ(utils::toHex(SubjectDNParser(subject).encode()),
              "300F310D300B06035504030C0454657374");
    EXPECT_EQ(utils::toHex(SubjectDNParser(SubjectDN{}).encode()), "3000");
}

TEST(SubjectDN, WritesEachFieldUnderItsStringTypeWhateverItHolds) {
    SubjectDN subject;
    subject.country = "Россия";
    subject.emailAddress = "ä@x";
    subject.inn = "12x";
    const der::ElementList rdns = der::decodeSequence(SubjectDNParser(subject).encode());
    ASSERT_EQ(rdns.size(), 3u);
    const uint8_t expectedTags[] = {0x13, 0x16, 0x12};  // country, email, INN in field order
    for (size_t i = 0; i < rdns.size(); ++i) {
        const der::ElementList typeAndValue = der::decodeSequence(*der::decodeSet(rdns[i]).begin());
        EXPECT_EQ(Tlv(typeAndValue[1]).tag(), expectedTags[i]);
    }
}

TEST(SubjectDN, RoundTripsEveryField) {
    SubjectDN subject{"RU",
                      "77 Москва",
                      "Москва",
                      "ООО \"Ромашка\"",
                      "Отдел",
                      "Директор",
                      "Иванов Иван",
                      "ivanov@example.ru",
                      "SN-1",
                      "Псевдоним",
                      "ул. Ленина, 1",
                      "unstructured",
                      "Иванов",
                      "Иван",
                      "Тверская, 7",
                      "7701234567",
                      "1234567890",
                      "0001",
                      "1027700132195",
                      "11223344595",
                      "304500116000157"};
    const Bytes name = SubjectDNParser(subject).encode();
    EXPECT_EQ(der::decodeSequence(name).size(), 21u);
    EXPECT_EQ(parse(name), subject);
}

TEST(SubjectDN, PostalAddressIsWrappedInASequence) {
    SubjectDN subject;
    subject.postalAddress = "Moscow";
    const Bytes name = SubjectDNParser(subject).encode();
    EXPECT_EQ(utils::toHex(name), "30133111300F060355041030080C064D6F73636F77");
    EXPECT_EQ(parse(name).postalAddress, "Moscow");
}

TEST(SubjectDN, ParsingRules) {
    const Bytes cn1 = attribute("2.5.4.3", 0x0C, "First");
    const Bytes cn2 = attribute("2.5.4.3", 0x0C, "Second");
    const Bytes unknown = attribute("1.2.3.4", 0x0C, "ignored");
    // The later of two common names wins; unknown types are skipped.
    const SubjectDN later = parse(der::encodeSequence({rdn(cn1), rdn(unknown), rdn(cn2)}));
    EXPECT_EQ(later.commonName, "Second");
    EXPECT_EQ(later, [] {
        SubjectDN s;
        s.commonName = "Second";
        return s;
    }());

    // BMPString reads as the same text as UTF8String.
    const Bytes bmp = der::encodeSequence(
        {der::encodeOid("2.5.4.3"), der::encodeTagged(0x1E, utils::fromHex("0422043504410442"))});
    EXPECT_EQ(parse(der::encodeSequence({rdn(bmp)})).commonName, "Тест");

    // Fields the Name does not hold keep the parser's values.
    SubjectDN preset;
    preset.title = "kept";
    EXPECT_EQ(SubjectDNParser(preset).parse(der::encodeSequence({rdn(cn1)})).title, "kept");
    EXPECT_EQ(parse(utils::fromHex("3000")), SubjectDN{});
}

TEST(SubjectDN, MalformedNamesFail) {
    const Bytes cn = attribute("2.5.4.3", 0x0C, "A");
    const Bytes o = attribute("2.5.4.10", 0x0C, "B");
    const Bytes threeParts = der::encodeSequence(
        {der::encodeOid("2.5.4.3"), der::encodeUtf8String("A"), der::encodeUtf8String("B")});
    const Bytes onePart = der::encodeSequence({der::encodeOid("2.5.4.3")});
    EXPECT_THROW(parse(der::encodeSequence({der::encodeSet({cn, o})})), ParsePkcs10Error);
    EXPECT_THROW(parse(der::encodeSequence({rdn(threeParts)})), ParsePkcs10Error);
    EXPECT_THROW(parse(der::encodeSequence({rdn(onePart)})), ParsePkcs10Error);
    EXPECT_THROW(parse(utils::fromHex("3005310330")), Asn1DecodingError);
    EXPECT_THROW(parse(utils::fromHex("300431023000")), Asn1DecodingError);
    // A postal address whose value is no sequence.
    EXPECT_THROW(parse(der::encodeSequence({rdn(attribute("2.5.4.16", 0x0C, "x"))})),
                 Asn1DecodingError);
    EXPECT_THROW(SubjectDNParser(SubjectDN{}).get("1.2.3"), ParsePkcs10Error);
}

}  // namespace

}  // namespace subject_dn_test
