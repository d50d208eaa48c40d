#include "pki/pkcs9_attributes.h"

#include <gtest/gtest.h>

#include <string>

#include "common/hex.h"
#include "common/message_catalog.h"
#include "common/shared_constants.h"
#include "pki/asn1_time.h"
#include "pki/testing/test_certificate.h"
#include "pki/x509_errors.h"
#include "tests/support/test_support.h"

namespace pkcs9_attributes_test {

namespace {

using testsupport::bytesOf;

const std::string kContentType(oid::kContentType);
const std::string kMessageDigest(oid::kMessageDigest);
const std::string kSigningTime(oid::kSigningTime);

Bytes attribute(std::string_view type, const der::ElementSet& values) {
    return der::encodeSequence({der::encodeOid(type), der::encodeSet(values)});
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Content type, a 32-byte message digest and a UTCTime signing time.
pkcs9::Attributes typicalSet() {
    pkcs9::Attributes attributes;
    attributes.addValue(kContentType, der::encodeOid(oid::kCmsData));
    attributes.addValue(kMessageDigest, der::encodeOctetString(Bytes(32, 0x11)));
    attributes.addValue(kSigningTime, Asn1Time("250101120000Z").encode());
    return attributes;
}

TEST(Pkcs9Attributes, EmptyInputIsAnEmptySet) {
    const pkcs9::Attributes attributes(Bytes{});
    EXPECT_TRUE(attributes.empty());
    EXPECT_EQ(utils::toHex(attributes.encode()), "3100");
    EXPECT_EQ(utils::toHex(pkcs9::Attributes().encode()), "3100");
}

TEST(Pkcs9Attributes, AttributesAreWrittenInTheOrderOfTheirEncodings) {
    const der::ElementList written = der::splitElements(Tlv(typicalSet().encode()).value());
    ASSERT_EQ(written.size(), 3u);
    // SEQUENCE lengths 18, 1C and 2F: content type, signing time, message digest.
    EXPECT_EQ(utils::toHex(Bytes(written[0].begin(), written[0].begin() + 2)), "3018");
    EXPECT_EQ(utils::toHex(Bytes(written[1].begin(), written[1].begin() + 2)), "301C");
    EXPECT_EQ(utils::toHex(Bytes(written[2].begin(), written[2].begin() + 2)), "302F");

    // A short attribute with a larger OID comes before a long one with a
    // smaller OID.
    pkcs9::Attributes attributes;
    attributes.addValue("1.2.3", der::encodeOctetString(Bytes(40, 0)));
    attributes.addValue("1.2.9", der::encodeNull());
    const der::ElementList order = der::splitElements(Tlv(attributes.encode()).value());
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(der::decodeOid(der::decodeSequence(order[0])[0]), "1.2.9");
}

TEST(Pkcs9Attributes, ReadingAndWritingGiveTheSameBytes) {
    const pkcs9::Attributes original = typicalSet();
    const Bytes encoded = original.encode();
    const pkcs9::Attributes read(Tlv(encoded).value());
    EXPECT_EQ(read.items(), original.items());
    EXPECT_EQ(read.encode(), encoded);
    EXPECT_EQ(read.value(kContentType), der::encodeOid(oid::kCmsData));
}

TEST(Pkcs9Attributes, ReadingMergesEqualValuesAndLetsALaterTypeWin) {
    const Bytes first = attribute("1.2.3", {der::encodeInteger(uint64_t{1})});
    // Two equal values, written twice inside the SET.
    const Bytes doubled = der::encodeSequence(
        {der::encodeOid("1.2.3"),
         der::encodeTagged(
             0x31, concat({der::encodeInteger(uint64_t{2}), der::encodeInteger(uint64_t{2})}))});
    const pkcs9::Attributes attributes(concat({first, doubled}));
    ASSERT_EQ(attributes.items().size(), 1u);
    EXPECT_EQ(attributes.value("1.2.3"), der::encodeInteger(uint64_t{2}));
}

TEST(Pkcs9Attributes, ValueNamesTheAttributeWhenItIsNotSingle) {
    pkcs9::Attributes attributes;
    attributes.addValue("1.2.3", der::encodeInteger(uint64_t{1}));
    attributes.addValue("1.2.3", der::encodeInteger(uint64_t{1}));
    EXPECT_EQ(attributes.items().at("1.2.3").size(), 1u);
    attributes.addValue("1.2.3", der::encodeInteger(uint64_t{2}));

    setCatalogLanguage(kLanguageEnglish);
    try {
        attributes.value("1.2.3");
        FAIL() << "no exception";
    } catch (const pkcs9::SingleValuedException& error) {
        EXPECT_STREQ(error.what(), "Single-value attribute 1.2.3 has multiple values");
    }
    try {
        attributes.value("1.2.4");
        FAIL() << "no exception";
    } catch (const pkcs9::NoAttribute& error) {
        EXPECT_STREQ(error.what(), "No attribute 1.2.4");
        // The text was made once: a copy keeps it whatever the language.
        const pkcs9::NoAttribute copy = error;
        setCatalogLanguage(kLanguageRussian);
        EXPECT_STREQ(copy.what(), "No attribute 1.2.4");
    }
    setCatalogLanguage(kLanguageRussian);
    EXPECT_STREQ(IncorrectPKCS9Attribute().what(), "Некорректный PKCS9 атрибут");
}

TEST(Pkcs9Attributes, RefusesMalformedAttributes) {
    const Bytes type = der::encodeOid("1.2.3");
    const Bytes values = der::encodeSet({der::encodeNull()});
    for (const Bytes& bad :
         {der::encodeSequence({type, values, der::encodeNull()}), der::encodeSequence({type})}) {
        EXPECT_THROW(pkcs9::Attributes{bad}, IncorrectPKCS9Attribute) << utils::toHex(bad);
    }
    for (const Bytes& bad : {
             der::encodeSequence({}),                                    // empty SEQUENCE
             der::encodeSequence({type, der::encodeTagged(0x31, {})}),   // empty SET
             der::encodeSequence({type, der::encodeNull()}),             // values not a SET
             der::encodeSequence({der::encodeNull(), values}),           // type not an OID
             der::encodeSet({attribute("1.2.3", {der::encodeNull()})}),  // not a SEQUENCE
             concat({attribute("1.2.3", {der::encodeNull()}), {0x30, 0x05, 0x06}}),  // cut off
         }) {
        EXPECT_THROW(pkcs9::Attributes{bad}, Asn1DecodingError) << utils::toHex(bad);
    }
}

TEST(EssCertIdV2Test, IdentifierOfACertificateIsWrittenInFull) {
    const X509 certificate = testcertificate::make(utils::fromHex("00C3"), "Test CA");
    const EssCertIdV2 identifier(certificate, Bytes(32, 0x77));
    EXPECT_EQ(identifier.hashAlgorithm(), Algorithm(algorithms::kGost3411_94));
    const Bytes issuerSerial =
        der::encodeSequence({der::encodeSequence({der::encodeTagged(0xA4, certificate.issuer())}),
                             utils::fromHex("020200C3")});
    EXPECT_EQ(identifier.encode(),
              der::encodeSequence({der::encodeSequence({der::encodeSequence(
                  {der::encodeSequence({der::encodeOid(algorithms::kGost3411_94.oid)}),
                   der::encodeOctetString(Bytes(32, 0x77)), issuerSerial})})}));

    const EssCertIdV2 read(identifier.encode());
    EXPECT_EQ(read.hashAlgorithm(), identifier.hashAlgorithm());
    EXPECT_EQ(read.certHash(), Bytes(32, 0x77));
    EXPECT_EQ(read.issuerSerial(), identifier.issuerSerial());
    EXPECT_EQ(read.encode(), identifier.encode());

    const X509 rsa = testcertificate::make(utils::fromHex("01"), "RSA CA", true);
    EXPECT_EQ(EssCertIdV2(rsa, Bytes(32, 1)).hashAlgorithm(), Algorithm(algorithms::kSha256));
    // A certificate whose signature algorithm is not registered.
    EXPECT_THROW(EssCertIdV2(X509(utils::fromHex("3000")), Bytes(32, 1)), UnsupportedAlgorithm);
}

TEST(EssCertIdV2Test, ReadsWhatOthersLeaveOutOrDoNotKnow) {
    const Bytes hash = der::encodeOctetString(Bytes(20, 0x01));
    const auto value = [](const der::ElementList& identifier) {
        return der::encodeSequence({der::encodeSequence({der::encodeSequence(identifier)}),
                                    der::encodeSequence({der::encodeOid("1.2.3")})});
    };
    // SHA-256 with NULL parameters, no issuer and serial, policies after it.
    const EssCertIdV2 sha(
        value({der::encodeSequence({der::encodeOid(oid::kSha256), der::encodeNull()}), hash}));
    EXPECT_EQ(sha.hashAlgorithm(), Algorithm(algorithms::kSha256));
    EXPECT_TRUE(sha.issuerSerial().empty());
    // Written again, the left-out issuer and serial stay left out.
    EXPECT_EQ(EssCertIdV2(sha.encode()).certHash(), Bytes(20, 0x01));

    const EssCertIdV2 unknown(value({der::encodeSequence({der::encodeOid("1.2.3.4")}), hash}));
    EXPECT_TRUE(unknown.hashAlgorithm().empty());
    EXPECT_EQ(unknown.certHash(), Bytes(20, 0x01));

    try {
        EssCertIdV2(value({der::encodeSequence({der::encodeOid(oid::kSha256)})}));
        FAIL() << "an identifier without its hash was read";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "invalid vector subscript");
    }
    // The default hash algorithm left out: the hash sits where the
    // algorithm is expected.
    EXPECT_THROW(EssCertIdV2(value({hash, hash})), Asn1DecodingError);
}

TEST(MakeSignedAttributes, AddsTheStandardAttributesWhereTheBaseHasNone) {
    const X509 certificate = testcertificate::make(utils::fromHex("00C3"), "Test CA");
    const EssCertIdV2 identifier(certificate, Bytes(32, 0x77));
    const Bytes digest(32, 0x11);
    const pkcs9::Attributes made = pkcs9::makeSignedAttributes(
        digest, pkcs9::Attributes(), true, identifier, utils::fromHex("0102"), {});
    EXPECT_EQ(made.value(kContentType), der::encodeOid(oid::kCmsData));
    EXPECT_EQ(made.value(kMessageDigest), der::encodeOctetString(digest));
    EXPECT_EQ(made.value(oid::kSigningCertificateV2), identifier.encode());
    EXPECT_EQ(made.value(oid::kContentIdentifier), der::encodeOctetString(utils::fromHex("0102")));
    const Tlv time(made.value(kSigningTime));
    EXPECT_EQ(time.tag(), der::kUtcTime);
    EXPECT_EQ(time.value().size(), 13u);

    const pkcs9::Attributes bare =
        pkcs9::makeSignedAttributes(digest, pkcs9::Attributes(), false, EssCertIdV2(), {}, {});
    EXPECT_EQ(bare.items().size(), 2u);
}

TEST(MakeSignedAttributes, KeepsWhatTheBaseHoldsAndReplacesReferences) {
    pkcs9::Attributes base;
    const Bytes pageTime = Asn1Time("200101000000Z").encode();
    base.addValue(kSigningTime, pageTime);
    base.addValue(oid::kContentIdentifier, der::encodeOctetString(utils::fromHex("AA")));
    base.addValue(oid::kSigningCertificateV2, der::encodeNull());
    base.addValue(oid::kContentReference, der::encodeOctetString(utils::fromHex("01")));
    base.addValue("1.2.3", der::encodeNull());
    const der::ElementSet references{der::encodeOctetString(utils::fromHex("02")),
                                     der::encodeOctetString(utils::fromHex("03"))};
    const pkcs9::Attributes made = pkcs9::makeSignedAttributes(
        Bytes(32, 0x11), base, true,
        EssCertIdV2(testcertificate::make(utils::fromHex("01"), "CA"), Bytes(32, 1)),
        utils::fromHex("BB"), references);
    EXPECT_EQ(made.value(kSigningTime), pageTime);
    EXPECT_EQ(made.value(oid::kContentIdentifier), der::encodeOctetString(utils::fromHex("AA")));
    EXPECT_EQ(made.value(oid::kSigningCertificateV2), der::encodeNull());
    EXPECT_EQ(made.items().at(std::string(oid::kContentReference)), references);
    EXPECT_EQ(made.value("1.2.3"), der::encodeNull());

    // Without references of its own, the base's stay.
    const pkcs9::Attributes kept =
        pkcs9::makeSignedAttributes(Bytes(32, 0x11), base, false, EssCertIdV2(), {}, {});
    EXPECT_EQ(kept.value(oid::kContentReference), der::encodeOctetString(utils::fromHex("01")));
}

// The set must be what OpenSSL writes and reads.
class Pkcs9AttributesIntegration : public ::testing::Test {
protected:
    std::string run(const std::string& command) {
        const auto result = testsupport::runCommand(
            "cd " + testsupport::shellQuoted(folder_.path()) + " && " + command + " 2>&1");
        EXPECT_EQ(result.exitCode, 0) << command << "\n" << result.output;
        return result.output;
    }

    testsupport::TemporaryFolder folder_;
};

TEST_F(Pkcs9AttributesIntegration, SetEqualsOpenSslDerSetOrder) {
    // Listed in OID order; OpenSSL sorts the SET by encodings as DER asks.
    testsupport::writeFile(folder_ / "attrs.cnf",
                           bytesOf("asn1=SET:attrs\n"
                                   "[attrs]\n"
                                   "ct=SEQUENCE:ct\n"
                                   "md=SEQUENCE:md\n"
                                   "st=SEQUENCE:st\n"
                                   "[ct]\ntype=OID:1.2.840.113549.1.9.3\nvalues=SET:ctv\n"
                                   "[ctv]\nv=OID:1.2.840.113549.1.7.1\n"
                                   "[md]\ntype=OID:1.2.840.113549.1.9.4\nvalues=SET:mdv\n"
                                   "[mdv]\nv=FORMAT:HEX,OCTETSTRING:" +
                                   std::string(64, '1') +
                                   "\n"
                                   "[st]\ntype=OID:1.2.840.113549.1.9.5\nvalues=SET:stv\n"
                                   "[stv]\nv=UTCTIME:250101120000Z\n"));
    run("openssl asn1parse -genconf attrs.cnf -noout -out attrs.der");
    const Bytes expected = testsupport::readFile(folder_ / "attrs.der");
    EXPECT_EQ(utils::toHex(typicalSet().encode()), utils::toHex(expected));

    // And the listing shows content type, signing time, message digest.
    testsupport::writeFile(folder_ / "ours.der", typicalSet().encode());
    const std::string listing = run("openssl asn1parse -inform DER -in ours.der");
    const auto contentType = listing.find(":contentType");
    const auto signingTime = listing.find(":signingTime");
    const auto messageDigest = listing.find(":messageDigest");
    ASSERT_NE(messageDigest, std::string::npos) << listing;
    EXPECT_LT(contentType, signingTime);
    EXPECT_LT(signingTime, messageDigest);
}

TEST_F(Pkcs9AttributesIntegration, SignedAttributesOfAnOpenSslSignatureReEncodeExactly) {
    run("openssl req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -nodes "
        "-keyout key.pem -subj '/CN=PKCS9 test' -days 2 -out cert.pem");
    testsupport::writeFile(folder_ / "data.txt", bytesOf("signed content"));
    run("openssl cms -sign -engine gost -binary -in data.txt -signer cert.pem -inkey key.pem "
        "-outform DER -out sig.der");
    const Bytes cms = testsupport::readFile(folder_ / "sig.der");

    // ContentInfo → [0] → SignedData → last element: signerInfos → first
    // SignerInfo → its [0] signed attributes.
    const der::ElementList contentInfo = der::decodeSequence(cms);
    ASSERT_EQ(contentInfo.size(), 2u);
    const der::ElementList signedData = der::decodeSequence(Tlv(contentInfo[1]).value());
    const der::ElementSet signerInfos = der::decodeSet(signedData.back());
    const der::ElementList signerInfo = der::decodeSequence(*signerInfos.begin());
    Bytes signedAttributes;
    for (const Bytes& element : signerInfo) {
        if (element[0] == der::kContext0Constructed) {
            signedAttributes = element;
        }
    }
    ASSERT_FALSE(signedAttributes.empty());

    const pkcs9::Attributes attributes(Tlv(signedAttributes).value());
    EXPECT_EQ(attributes.value(kContentType), der::encodeOid(oid::kCmsData));
    EXPECT_EQ(Tlv(attributes.value(kMessageDigest)).value().size(), 32u);
    const Tlv time(attributes.value(kSigningTime));
    const Bytes timeText = time.value();
    const Asn1Time signingTime(
        std::string_view(reinterpret_cast<const char*>(timeText.data()), timeText.size()));
    EXPECT_EQ(signingTime.tag(), time.tag());
    EXPECT_EQ(signingTime.encode(), attributes.value(kSigningTime));
    // The signed bytes are the [0] with the SET tag.
    Bytes asSet = signedAttributes;
    asSet[0] = der::kSet;
    EXPECT_EQ(attributes.encode(), asSet);
}

}  // namespace

}  // namespace pkcs9_attributes_test
