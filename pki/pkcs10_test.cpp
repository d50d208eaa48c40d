#include "pki/pkcs10.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

#include "common/base64.h"
#include "common/hex.h"
#include "common/message_catalog.h"
#include "pki/der.h"
#include "pki/key_usage.h"
#include "pki/x509_errors.h"

namespace pkcs10_test {

namespace {

using namespace algorithms;

Bytes hex(std::string_view text) {
    return utils::fromHex(text);
}

Bytes text(std::string_view t) {
    return Bytes(t.begin(), t.end());
}

PublicKeyInfo gostKeyInfo() {
    Bytes key(64);
    std::iota(key.begin(), key.end(), 1);
    return PublicKeyInfo(Algorithm(kGost3410_2012_256), "1.2.643.2.2.35.1", "1.2.643.7.1.1.2.2",
                         PublicKey(key));
}

Pkcs10RequestInfo requestTemplate() {
    Pkcs10RequestInfo info;
    info.subject.commonName = "Иванов";
    info.subject.inn = "7701234567";
    info.publicKeyInfo = gostKeyInfo();
    return info;
}

Bytes extensionsOf(const Bytes& attributes) {
    // [0] { SEQUENCE { OID, SET { Extensions } } } -> Extensions
    const der::ElementList attribute = der::decodeSequence(Tlv(attributes).value());
    return *der::decodeSet(attribute[1]).begin();
}

TEST(KeyUsage, EncodesAsShortAsDerRequires) {
    const std::pair<uint32_t, const char*> cases[] = {
        {1, "03020780"},
        {6, "03020560"},
        {0x0C, "03020430"},
        {256, "0303070080"},
        {0x181, "0303078180"},
        {0xFF, "030200FF"},
        {keyusage::kKeyCertSign | keyusage::kCrlSign, "03020106"},
    };
    for (const auto& [mask, expected] : cases) {
        EXPECT_EQ(utils::toHex(der::encodeKeyUsage(mask)), expected) << mask;
        EXPECT_EQ(der::getKeyUsage(der::encodeKeyUsage(mask)), mask) << mask;
    }
    EXPECT_THROW(der::encodeKeyUsage(0), std::invalid_argument);
    // Bits beyond decipherOnly name nothing.
    EXPECT_THROW(der::encodeKeyUsage(0x200), std::invalid_argument);
    EXPECT_EQ(utils::toHex(der::encodeKeyUsage(0x201)), "03020780");
}

TEST(KeyUsage, DecodesTheFirstByteAndDecipherOnlyByLength) {
    EXPECT_EQ(der::getKeyUsage(hex("0303078080")), 257u);
    EXPECT_EQ(der::getKeyUsage(hex("0303078000")), 257u);
    EXPECT_EQ(der::getKeyUsage(hex("03020000")), 0u);
    EXPECT_EQ(der::getKeyUsage(hex("030100")), 0u);
    EXPECT_EQ(der::getKeyUsage(hex("030400800000")), 1u);
    EXPECT_THROW(der::getKeyUsage(hex("0300")), Asn1DecodingError);
    EXPECT_THROW(der::getKeyUsage(hex("04020780")), Asn1DecodingError);
    EXPECT_THROW(der::getKeyUsage(hex("030307")), Asn1DecodingError);
}

TEST(RequestExtensions, TheAttributeIsWrittenEvenWithoutExtensions) {
    EXPECT_EQ(utils::toHex(pkcs10::encodeAttributes(RequestExtensions{})),
              "A011300F06092A864886F70D01090E31023000");
    EXPECT_EQ(pkcs10::decodeAttributes(pkcs10::encodeAttributes(RequestExtensions{})),
              RequestExtensions{});
    EXPECT_EQ(pkcs10::decodeAttributes(hex("A000")), RequestExtensions{});
}

TEST(RequestExtensions, WritesEachExtensionInItsOrderAndForm) {
    RequestExtensions wanted;
    wanted.keyUsage = keyusage::kDigitalSignature | keyusage::kNonRepudiation;
    wanted.keyUsageCritical = true;
    wanted.extendedKeyUsage = {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"};
    wanted.certificatePolicies = {"1.2.643.100.113.1"};
    wanted.basicConstraints = true;
    wanted.basicConstraintsCA = true;
    wanted.includeSubjSignTool = true;
    wanted.subjSignTool = "СКЗИ";
    wanted.customExtensions = {{"1.2.3.4", hex("0500"), true}, {"1.2.3.5", hex("0101FF"), false}};

    const der::ElementList list =
        der::decodeSequence(extensionsOf(pkcs10::encodeAttributes(wanted)));
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(utils::toHex(list[0]), "300E0603551D0F0101FF0404030206C0");
    EXPECT_EQ(utils::toHex(list[1]),
              "301D0603551D250416301406082B0601050507030206082B06010505070304");
    EXPECT_EQ(utils::toHex(list[2]), "30130603551D20040C300A300806062A8503647101");
    EXPECT_EQ(utils::toHex(list[3]), "300C0603551D13040530030101FF");
    EXPECT_EQ(list[4],
              der::encodeSequence({der::encodeOid("1.2.643.100.111"),
                                   der::encodeOctetString(der::encodeUtf8String("СКЗИ"))}));
    EXPECT_EQ(utils::toHex(list[5]), "300C06032A03040101FF04020500");
    EXPECT_EQ(utils::toHex(list[6]), "300A06032A030504030101FF");

    EXPECT_EQ(pkcs10::decodeAttributes(pkcs10::encodeAttributes(wanted)), wanted);

    RequestExtensions notCa;
    notCa.basicConstraints = true;
    const der::ElementList plain =
        der::decodeSequence(extensionsOf(pkcs10::encodeAttributes(notCa)));
    EXPECT_EQ(utils::toHex(plain[0]), "30090603551D1304023000");
}

TEST(RequestExtensions, ReadingRules) {
    const auto extension = [](std::string_view oid, std::optional<Bytes> flag, const Bytes& value) {
        der::ElementList parts{der::encodeOid(oid)};
        if (flag) {
            parts.push_back(*flag);
        }
        parts.push_back(der::encodeOctetString(value));
        return der::encodeSequence(parts);
    };
    const auto attributes = [](const der::ElementList& extensions, std::string_view type) {
        return der::encodeTagged(
            0xA0, der::encodeSequence(
                      {der::encodeOid(type), der::encodeSet({der::encodeSequence(extensions)})}));
    };
    const Bytes falseFlag = der::encodeBoolean(false);
    const RequestExtensions read = pkcs10::decodeAttributes(attributes(
        {
            extension("2.5.29.19", std::nullopt, hex("3003020100")),  // path length only
            extension("2.5.29.15", falseFlag, hex("03020780")),       // explicit FALSE
            extension("2.5.29.37", std::nullopt, der::encodeSequence({der::encodeOid("1.2.3")})),
            extension("2.5.29.37", std::nullopt, der::encodeSequence({der::encodeOid("1.2.4")})),
            extension(
                "2.5.29.32", std::nullopt,
                der::encodeSequence({hex("3000"), der::encodeSequence({der::encodeOid("1.5")})})),
            extension("1.2.643.100.111", std::nullopt, der::encodeTagged(0x1E, hex("0041"))),
        },
        "1.2.840.113549.1.9.14"));
    EXPECT_TRUE(read.basicConstraints);
    EXPECT_TRUE(read.basicConstraintsCA);
    EXPECT_FALSE(read.basicConstraintsCritical);
    EXPECT_EQ(read.keyUsage, 1u);
    EXPECT_TRUE(read.keyUsageCritical);
    EXPECT_EQ(read.extendedKeyUsage, std::vector<std::string>{"1.2.4"});
    EXPECT_EQ(read.certificatePolicies, std::vector<std::string>{"1.5"});
    EXPECT_EQ(read.subjSignTool, "A");

    // Another attribute type in first place stands in for the extension request.
    const Bytes msStyle = attributes({extension("2.5.29.15", std::nullopt, hex("03020780"))},
                                     "1.3.6.1.4.1.311.2.1.14");
    EXPECT_EQ(pkcs10::decodeAttributes(msStyle).keyUsage, 1u);
    // A challenge password alone requests nothing.
    const Bytes challenge = der::encodeTagged(
        0xA0, der::encodeSequence({der::encodeOid("1.2.840.113549.1.9.7"),
                                   der::encodeSet({der::encodeUtf8String("secret")})}));
    EXPECT_EQ(pkcs10::decodeAttributes(challenge), RequestExtensions{});

    EXPECT_THROW(pkcs10::decodeAttributes(attributes({der::encodeSequence({der::encodeOid("1.2")})},
                                                     "1.2.840.113549.1.9.14")),
                 ParsePkcs10Error);
    EXPECT_THROW(pkcs10::decodeAttributes(der::encodeTagged(
                     0xA0, der::encodeSequence({der::encodeOid("1.2.840.113549.1.9.14")}))),
                 ParsePkcs10Error);
    EXPECT_THROW(pkcs10::decodeAttributes(hex("A003300106")), Asn1DecodingError);
}

TEST(Pkcs10, BuildsEncodesAndParsesBack) {
    Pkcs10RequestInfo info = requestTemplate();
    info.extensions.keyUsage = 3;
    const Bytes requestInfo = info.encode();
    EXPECT_EQ(utils::toHex(Bytes(requestInfo.begin() + 3, requestInfo.begin() + 6)), "020100");

    const Bytes signature(64, 0xAB);
    const Pkcs10 built(Algorithm(kGost3410_2012_256WithGost3411_2012_256), requestInfo, signature);
    EXPECT_EQ(built.requestInfo(), requestInfo);
    const Bytes der = built.encode();
    const der::ElementList parts = der::decodeSequence(der);
    EXPECT_EQ(utils::toHex(parts[1]), "300C06082A850307010103020500");

    const Pkcs10 parsed(der);
    EXPECT_EQ(parsed.signatureAlgorithmOid(), "1.2.643.7.1.1.3.2");
    EXPECT_EQ(parsed.signature(), signature);
    EXPECT_EQ(parsed.requestInfo(), requestInfo);
    EXPECT_EQ(parsed.subject(), info.subject);
    EXPECT_EQ(parsed.extensions(), info.extensions);
    const PublicKeyInfo key = parsed.publicKeyInfo();
    EXPECT_EQ(key.algorithm.name(), "GOST R 34.10-2012-256");
    EXPECT_EQ(key.paramsOid, "1.2.643.2.2.35.1");
    EXPECT_EQ(key.digestParamsOid, "1.2.643.7.1.1.2.2");
    EXPECT_EQ(key.key, info.publicKeyInfo.key);
    EXPECT_EQ(key.encode(), info.publicKeyInfo.encode());
}

TEST(Pkcs10, ReadsAnRsaKeyStrictly) {
    Pkcs10RequestInfo info = requestTemplate();
    info.publicKeyInfo = PublicKeyInfo(Algorithm(kRsaEncryption), "", "",
                                       PublicKey(RsaPublicKey{hex("C30102"), 65537}));
    const Pkcs10 request(Algorithm(kSha256WithRsa), info.encode(), hex("01"));
    const PublicKeyInfo key = Pkcs10(request.encode()).publicKeyInfo();
    EXPECT_EQ(key.algorithm.name(), "RSA encryption");
    EXPECT_EQ(key.key.rsaKey(), (RsaPublicKey{hex("C30102"), 65537}));
}

TEST(Pkcs10, MalformedRequestsFailWithTheirErrors) {
    const Bytes requestInfo = requestTemplate().encode();
    const der::ElementList infoParts = der::decodeSequence(requestInfo);
    const Bytes identifier = Algorithm(kGost3410_2001).encode();
    const Bytes bits = der::encodeBitString(hex("0102"), 0);
    const Bytes threeInfoParts = der::encodeSequence({infoParts[0], infoParts[1], infoParts[2]});

    EXPECT_THROW(Pkcs10(der::encodeSequence({threeInfoParts, identifier, bits})), ParsePkcs10Error);
    EXPECT_THROW(Pkcs10(der::encodeSequence({requestInfo, identifier})), ParsePkcs10Error);
    EXPECT_THROW(Pkcs10(Algorithm(kGost3410_2001), threeInfoParts, {}), ParsePkcs10Error);
    EXPECT_THROW(Pkcs10(der::encodeSequence({requestInfo, hex("300606042A030405"), bits})),
                 UnknownAlgorithm);
    EXPECT_THROW(Pkcs10(der::encodeSequence({requestInfo, identifier, hex("0300")})),
                 Asn1DecodingError);
    EXPECT_THROW(Pkcs10(hex("3003020100")), ParsePkcs10Error);
    EXPECT_THROW(Pkcs10(hex("30")), Asn1DecodingError);

    const auto withKeyInfo = [&](const Bytes& keyInfo) {
        return Pkcs10(der::encodeSequence(
            {der::encodeSequence({infoParts[0], infoParts[1], keyInfo, infoParts[3]}), identifier,
             bits}));
    };
    const Bytes gostKey = der::encodeBitString(der::encodeOctetString(Bytes(64, 1)), 0);
    const Bytes noParams = der::encodeSequence({der::encodeOid("1.2.643.2.2.19")});
    EXPECT_THROW(withKeyInfo(der::encodeSequence({noParams})).publicKeyInfo(), ParsePkcs10Error);
    EXPECT_THROW(withKeyInfo(der::encodeSequence({noParams, gostKey})).publicKeyInfo(),
                 ParsePkcs10Error);
    const Bytes gostId = gostKeyInfo().encodeAlgorithmIdentifier();
    EXPECT_THROW(withKeyInfo(der::encodeSequence({gostId, der::encodeBitString(hex("0500"), 0)}))
                     .publicKeyInfo(),
                 Asn1DecodingError);
    EXPECT_THROW(withKeyInfo(der::encodeSequence({gostId, gostKey, gostKey})).publicKeyInfo(),
                 ParsePkcs10Error);
    EXPECT_THROW(
        withKeyInfo(der::encodeSequence({hex("300806062A8503020215"), gostKey})).publicKeyInfo(),
        UnknownAlgorithm);
    const Bytes rsaId = Algorithm(kRsaEncryption).encode();
    const Bytes oneNumber = der::encodeBitString(der::encodeSequence({der::encodeInteger(5)}), 0);
    EXPECT_THROW(withKeyInfo(der::encodeSequence({rsaId, oneNumber})).publicKeyInfo(),
                 ParsePkcs10Error);
    // Algorithms outside both families have no key this reader knows.
    const Bytes shaOid = der::encodeSequence({der::encodeOid("1.2.840.113549.1.1.5"), hex("0500")});
    EXPECT_NO_THROW(withKeyInfo(der::encodeSequence({shaOid, oneNumber})));
}

TEST(Pkcs10, RequestInfoIsReencodedInMinimalForm) {
    const Bytes requestInfo = requestTemplate().encode();
    const Bytes value = Tlv(requestInfo).value();
    Bytes longForm(6 + value.size());
    const size_t size = value.size();
    const uint8_t header[] = {0x30,
                              0x84,
                              static_cast<uint8_t>(size >> 24),
                              static_cast<uint8_t>(size >> 16),
                              static_cast<uint8_t>(size >> 8),
                              static_cast<uint8_t>(size)};
    std::copy(std::begin(header), std::end(header), longForm.begin());
    std::copy(value.begin(), value.end(), longForm.begin() + 6);
    const Pkcs10 request(Algorithm(kGost3410_2001), longForm, {});
    EXPECT_EQ(request.requestInfo(), requestInfo);
}

class Pkcs10Pem : public ::testing::Test {
protected:
    void SetUp() override { setCatalogLanguage(kLanguageEnglish); }
    void TearDown() override { setCatalogLanguage(kLanguageRussian); }
};

TEST_F(Pkcs10Pem, UnwrapsBothMarkerSpellings) {
    const Bytes der = hex("3003020100");
    const std::string body = utils::base64Encode(der);
    EXPECT_EQ(pkcs10::pem_to_x509(text("-----BEGIN CERTIFICATE REQUEST-----\n" + body +
                                       "\n-----END CERTIFICATE REQUEST-----\n")),
              der);
    EXPECT_EQ(pkcs10::pem_to_x509(text("Subject: x\r\n-----BEGIN NEW CERTIFICATE REQUEST-----\r\n" +
                                       body + "\r\n-----END NEW CERTIFICATE REQUEST-----\r\n")),
              der);
    EXPECT_TRUE(pkcs10::isPem(text("xx-----BEGIN NEW CERTIFICATE REQUEST-----")));
    EXPECT_FALSE(pkcs10::isPem(text("-----BEGIN CERTIFICATE-----")));
    EXPECT_FALSE(pkcs10::isPem(text("-----END CERTIFICATE REQUEST-----")));
}

TEST_F(Pkcs10Pem, RefusesTextsThatAreNotPemRequests) {
    try {
        pkcs10::pem_to_x509(text("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----"));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Certificate request data format is not PEM");
    }
    // Trailing text moves the end of the body into the marker.
    EXPECT_THROW(pkcs10::pem_to_x509(text("-----BEGIN CERTIFICATE REQUEST-----\nMAMCAQA=\n"
                                          "-----END CERTIFICATE REQUEST-----\nmore")),
                 std::invalid_argument);
    // The markers overlap: no body to read.
    EXPECT_THROW(pkcs10::pem_to_x509(text("-----BEGIN CERTIFICATE REQUEST-----")),
                 std::invalid_argument);
    EXPECT_EQ(pkcs10::pem_to_x509(text("-----BEGIN CERTIFICATE REQUEST----------END CERTIFICATE "
                                       "REQUEST-----")),
              Bytes{});
}

}  // namespace

}  // namespace pkcs10_test
