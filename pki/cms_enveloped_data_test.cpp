#include "pki/cms_enveloped_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "common/hex.h"
#include "common/message_catalog.h"
#include "common/shared_constants.h"
#include "pki/der.h"
#include "pki/x509_errors.h"

namespace cms_enveloped_data_test {

namespace {

using namespace algorithms;

Bytes hex(std::string_view text) {
    return utils::fromHex(text);
}

Bytes counting(size_t size, uint8_t first) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes issuerName() {
    return der::encodeSequence({der::encodeSet({der::encodeSequence(
        {der::encodeOid(oid::kCommonName), der::encodeUtf8String("Test CA")})})});
}

PublicKeyInfo ephemeralKey(uint8_t first) {
    return PublicKeyInfo(
        Algorithm(kGost3410_2001), std::string(oid::kGost3410_2001CryptoProAParamSet),
        std::string(oid::kGost3411_94CryptoProParamSet), PublicKey(counting(64, first)));
}

GostKeyTransport keyTransport(uint8_t first) {
    return GostKeyTransport{counting(32, first), hex("A1B2C3D4"),
                            std::string(oid::kGost28147CryptoProAParamSet), counting(8, 0xF0)};
}

RecipientInfo recipient(const Bytes& serial, uint8_t first) {
    return RecipientInfo(serial, issuerName(), keyTransport(first), ephemeralKey(first));
}

// The elements of the EnvelopedData inside a ContentInfo.
der::ElementList envelopedElements(const Bytes& contentInfo) {
    const der::ElementList outer = der::decodeSequence(contentInfo);
    EXPECT_EQ(outer.at(0), der::encodeOid(oid::kCmsEnvelopedData));
    EXPECT_EQ(Tlv(outer.at(1)).tag(), 0xA0);
    return der::decodeSequence(Tlv(outer.at(1)).value());
}

Bytes contentInfoAround(const der::ElementList& envelopedData) {
    return der::encodeSequence({der::encodeOid(oid::kCmsEnvelopedData),
                                der::encodeTagged(0xA0, der::encodeSequence(envelopedData))});
}

void expectSameRecipient(const RecipientInfo& read, const RecipientInfo& written) {
    EXPECT_EQ(read.serial(), written.serial());
    EXPECT_EQ(read.issuer(), written.issuer());
    EXPECT_EQ(read.encryptedKey().encryptedKey, written.encryptedKey().encryptedKey);
    EXPECT_EQ(read.encryptedKey().mac, written.encryptedKey().mac);
    EXPECT_EQ(read.encryptedKey().paramSetOid, written.encryptedKey().paramSetOid);
    EXPECT_EQ(read.encryptedKey().ukm, written.encryptedKey().ukm);
    EXPECT_EQ(read.ephemeralPublicKey().algorithm, written.ephemeralPublicKey().algorithm);
    EXPECT_EQ(read.ephemeralPublicKey().paramsOid, written.ephemeralPublicKey().paramsOid);
    EXPECT_EQ(read.ephemeralPublicKey().digestParamsOid,
              written.ephemeralPublicKey().digestParamsOid);
    EXPECT_EQ(read.ephemeralPublicKey().key, written.ephemeralPublicKey().key);
}

class EnvelopedDataTest : public ::testing::Test {
protected:
    void SetUp() override { pkcsMessages.setLanguage(kLanguageEnglish); }
    void TearDown() override { pkcsMessages.setLanguage(kLanguageRussian); }

    const Bytes iv_ = hex("0102030405060708");
    const std::string paramSet_ = std::string(oid::kGost28147ParamSetZ);
    const EnvelopedData enveloped_{
        hex("DEADBEEF"), Algorithm(kGost28147_89), iv_, paramSet_, {recipient(hex("00C3"), 1)}};
};

TEST_F(EnvelopedDataTest, OneRecipientIsWrittenInTheKeyTransportLayout) {
    const der::ElementList elements = envelopedElements(enveloped_.encode());
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[0], hex("020100"));

    const der::ElementSet recipients = der::decodeSet(elements[1]);
    ASSERT_EQ(recipients.size(), 1u);
    const der::ElementList info = der::decodeSequence(*recipients.begin());
    ASSERT_EQ(info.size(), 4u);
    EXPECT_EQ(info[0], hex("020100"));
    EXPECT_EQ(info[1], der::encodeSequence({issuerName(), hex("020200C3")}));
    EXPECT_EQ(info[2], ephemeralKey(1).encodeAlgorithmIdentifier());
    const Bytes transport = der::decodeOctetString(info[3]);
    const der::ElementList parts = der::decodeSequence(transport);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], der::encodeSequence({der::encodeOctetString(counting(32, 1)),
                                             der::encodeOctetString(hex("A1B2C3D4"))}));
    EXPECT_EQ(Tlv(parts[1]).tag(), 0xA0);
    const der::ElementList parameters = der::splitElements(Tlv(parts[1]).value());
    ASSERT_EQ(parameters.size(), 3u);
    EXPECT_EQ(parameters[0], der::encodeOid(oid::kGost28147CryptoProAParamSet));
    const Bytes keyInfo = ephemeralKey(1).encode();
    EXPECT_EQ(parameters[1], der::implicitTag0Constructed(keyInfo));
    EXPECT_EQ(parameters[2], der::encodeOctetString(counting(8, 0xF0)));

    const der::ElementList content = der::decodeSequence(elements[2]);
    ASSERT_EQ(content.size(), 3u);
    EXPECT_EQ(content[0], der::encodeOid(oid::kCmsData));
    EXPECT_EQ(content[1], der::encodeSequence({der::encodeOid("1.2.643.2.2.21"),
                                               der::encodeSequence({der::encodeOctetString(iv_),
                                                                    der::encodeOid(paramSet_)})}));
    EXPECT_EQ(content[2], hex("8004DEADBEEF"));
}

TEST_F(EnvelopedDataTest, ReadsBackWhatItWrote) {
    const EnvelopedData twoRecipients(hex("DEADBEEF"), Algorithm(kGost3412_2015K), iv_, paramSet_,
                                      {recipient(hex("00C3"), 1), recipient(hex("05"), 0x40)});
    const EnvelopedData read(twoRecipients.encode());
    EXPECT_EQ(read.encryptedContent(), hex("DEADBEEF"));
    EXPECT_EQ(read.iv(), iv_);
    EXPECT_EQ(read.paramSetOid(), paramSet_);
    EXPECT_EQ(read.contentEncryptionAlgorithm(), Algorithm(kGost3412_2015K));
    ASSERT_EQ(read.recipientInfos().size(), 2u);
    // Recipients come back in DER order: the shorter serial sorts first.
    expectSameRecipient(read.recipientInfos()[0], twoRecipients.recipientInfos()[1]);
    expectSameRecipient(read.recipientInfos()[1], twoRecipients.recipientInfos()[0]);
    EXPECT_EQ(read.encode(), twoRecipients.encode());
}

TEST_F(EnvelopedDataTest, LengthsOfEveryFormAreWrittenAsNestedElementsWouldBe) {
    // The content is appended once after headers written from its size; the
    // result must equal the element-by-element encoding at every length form.
    for (const size_t size : {1, 0x7F, 0x80, 0xFF, 0x100, 0xFFFF, 0x10000, 70000}) {
        const Bytes content = counting(size, 3);
        const EnvelopedData envelope(content, Algorithm(kGost28147_89), iv_, paramSet_,
                                     {recipient(hex("00C3"), 1)});
        const Bytes info = der::encodeSequence(
            {der::encodeOid(oid::kCmsData),
             der::encodeSequence(
                 {der::encodeOid("1.2.643.2.2.21"),
                  der::encodeSequence({der::encodeOctetString(iv_), der::encodeOid(paramSet_)})}),
             der::implicitTag0Primitive(der::encodeOctetString(content))});
        const Bytes body = der::encodeSequence(
            {hex("020100"), der::encodeSet({envelope.recipientInfos()[0].encode()}), info});
        EXPECT_EQ(envelope.encode(),
                  der::encodeSequence({der::encodeOid(oid::kCmsEnvelopedData),
                                       Tlv(der::kContext0Constructed, body).encode()}))
            << size;
    }
}

TEST_F(EnvelopedDataTest, EmptyContentWritesAnEmptyContentElement) {
    const EnvelopedData empty(Bytes{}, Algorithm(kGost28147_89), iv_, paramSet_,
                              {recipient(hex("00C3"), 1)});
    const der::ElementList content = der::decodeSequence(envelopedElements(empty.encode())[2]);
    ASSERT_EQ(content.size(), 3u);
    EXPECT_EQ(content[2], hex("8000"));
    EXPECT_TRUE(EnvelopedData(empty.encode()).encryptedContent().empty());
    // The head for an envelope whose content goes elsewhere still leaves it out.
    EXPECT_EQ(der::decodeSequence(envelopedElements(empty.encodeHead(0, 0))[2]).size(), 2u);
}

TEST_F(EnvelopedDataTest, EqualRecipientsAreWrittenOnce) {
    const EnvelopedData twice(hex("00"), Algorithm(kGost28147_89), iv_, paramSet_,
                              {recipient(hex("00C3"), 1), recipient(hex("00C3"), 1)});
    EXPECT_EQ(der::decodeSet(envelopedElements(twice.encode())[1]).size(), 1u);
    EXPECT_EQ(EnvelopedData(twice.encode()).recipientInfos().size(), 1u);
}

TEST_F(EnvelopedDataTest, BareEnvelopedDataAndOriginatorInfo) {
    der::ElementList elements = envelopedElements(enveloped_.encode());
    EXPECT_EQ(EnvelopedData(der::encodeSequence(elements)).encode(), enveloped_.encode());
    // Version 2: the element after the version is taken for originatorInfo.
    const der::ElementList withOriginator{hex("020102"), hex("A000"), elements[1], elements[2]};
    EXPECT_EQ(EnvelopedData(contentInfoAround(withOriginator)).encode(), enveloped_.encode());
}

TEST_F(EnvelopedDataTest, ContentCiphersAreGostOnly) {
    EXPECT_EQ(findContentEncryptionAlgorithmByOid("1.2.643.2.2.21"), Algorithm(kGost28147_89));
    EXPECT_EQ(findContentEncryptionAlgorithmByOid("1.2.643.7.1.1.5.1"), Algorithm(kGost3412_2015M));
    EXPECT_EQ(findContentEncryptionAlgorithmByOid("1.2.643.7.1.1.5.2"), Algorithm(kGost3412_2015K));
    EXPECT_THROW(findContentEncryptionAlgorithmByOid("1.2.840.113549.1.1.1"), UnsupportedAlgorithm);
    der::ElementList elements = envelopedElements(enveloped_.encode());
    elements[2] = der::encodeSequence(
        {der::encodeOid(oid::kCmsData),
         der::encodeSequence({der::encodeOid("1.2.840.113549.1.1.1"), der::encodeNull()})});
    EXPECT_THROW(EnvelopedData(contentInfoAround(elements)), UnsupportedAlgorithm);
}

TEST_F(EnvelopedDataTest, RecipientWithoutKeyParametersReadsBackAfterWriting) {
    const RecipientInfo rsa(
        hex("01"), issuerName(), keyTransport(1),
        PublicKeyInfo(Algorithm(kRsaEncryption), "", "", PublicKey(hex("0102"))));
    const RecipientInfo read(rsa.encode());
    EXPECT_EQ(read.ephemeralPublicKey().algorithm, Algorithm(kRsaEncryption));
    EXPECT_TRUE(read.ephemeralPublicKey().paramsOid.empty());
    EXPECT_EQ(read.encode(), rsa.encode());

    // A GOST key without parameter sets is written with an empty SEQUENCE.
    const RecipientInfo gost(
        hex("01"), issuerName(), keyTransport(1),
        PublicKeyInfo(Algorithm(kGost3410_2001), "", "", PublicKey(hex("0102"))));
    EXPECT_EQ(der::decodeSequence(gost.encode())[2],
              der::encodeSequence({der::encodeOid(kGost3410_2001.oid), hex("3000")}));
    const RecipientInfo gostRead(gost.encode());
    EXPECT_TRUE(gostRead.ephemeralPublicKey().paramsOid.empty());
    EXPECT_EQ(gostRead.encode(), gost.encode());
}

std::string detailOf(const std::function<void()>& read) {
    try {
        read();
    } catch (const ParseCmsContainerError& error) {
        return error.detailCode() + " " + error.what();
    } catch (const Asn1DecodingError&) {
        return "Asn1DecodingError";
    }
    return "no error";
}

TEST_F(EnvelopedDataTest, MalformedContainersFailWithTheirDetail) {
    const der::ElementList good = envelopedElements(enveloped_.encode());
    const std::string kStructure = "PKCS-001003 Parsing CMS error: Error parsing CMS enveloped";
    const std::string kRecipient = "PKCS-003002 Parsing CMS error: Error parsing recipient info";
    const Bytes info = *der::decodeSet(good[1]).begin();
    const der::ElementList parts = der::decodeSequence(info);
    const auto withRecipient = [&](const der::ElementList& recipientParts) {
        return der::ElementList{good[0], der::encodeSet({der::encodeSequence(recipientParts)}),
                                good[2]};
    };
    const auto withTransport = [&](const der::ElementList& transport) {
        return withRecipient(
            {parts[0], parts[1], parts[2], der::encodeOctetString(der::encodeSequence(transport))});
    };
    const der::ElementList transport = der::decodeSequence(der::decodeOctetString(parts[3]));
    const der::ElementList parameters = der::splitElements(Tlv(transport[1]).value());

    struct Case {
        const char* name;
        der::ElementList elements;
        std::string expected;
    } cases[] = {
        {"two elements", {good[0], good[1]}, kStructure},
        {"version 2 with three elements", {hex("020102"), good[1], good[2]}, kStructure},
        {"content info of one element",
         {good[0], good[1], der::encodeSequence({der::encodeOid(oid::kCmsData)})},
         kStructure},
        {"recipient version 2", withRecipient({hex("020102"), parts[1], parts[2], parts[3]}),
         kRecipient},
        {"recipient of three elements", withRecipient({parts[0], parts[1], parts[2]}), kRecipient},
        {"rid without serial",
         withRecipient({parts[0], der::encodeSequence({issuerName()}), parts[2], parts[3]}),
         "PKCS-003001 Parsing CMS error: Incorrect issuer and serial number info"},
        {"key transport without parameters", withTransport({transport[0]}), "Asn1DecodingError"},
        {"session key without mac",
         withTransport({der::encodeSequence({der::decodeSequence(transport[0])[0]}), transport[1]}),
         "Asn1DecodingError"},
        {"session key with mask key",
         withTransport({der::encodeSequence({der::decodeSequence(transport[0])[0], hex("800100"),
                                             der::decodeSequence(transport[0])[1]}),
                        transport[1]}),
         "Asn1DecodingError"},
        {"parameters without ukm",
         withTransport(
             {transport[0], der::encodeTagged(0xA0, concat({parameters[0], parameters[1]}))}),
         "Asn1DecodingError"},
        {"ephemeral key without its bits",
         withTransport({transport[0],
                        der::encodeTagged(
                            0xA0, concat({parameters[0],
                                          der::encodeTagged(
                                              0xA0, ephemeralKey(1).encodeAlgorithmIdentifier()),
                                          parameters[2]}))}),
         "Asn1DecodingError"},
        {"well formed", good, "no error"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detailOf([&] { EnvelopedData(contentInfoAround(c.elements)); }), c.expected)
            << c.name;
    }
    const Bytes written = enveloped_.encode();
    for (size_t size = 0; size < written.size(); size += 7) {
        EXPECT_EQ(
            detailOf([&] {
                EnvelopedData(Bytes(written.begin(), written.begin() + static_cast<long>(size)));
            }),
            "Asn1DecodingError")
            << size;
    }
}

}  // namespace

}  // namespace cms_enveloped_data_test
