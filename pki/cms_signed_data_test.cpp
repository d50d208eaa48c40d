/*
 * Checks that SignedData and SignerInfo write CMS containers byte for byte as each signature
 * format demands and read them back to the same values. Most tests build a container from the
 * fixture's certificate, signature and attributes, encode it, take the DER apart with the helpers
 * below and compare single elements. The failure tests go the other way: they assemble containers
 * from hand-made elements and expect a given exception type or detail text. The error texts come
 * from the shared message catalog, so its language has to be set before a text is compared and put
 * back afterwards.
 */
#include "pki/cms_signed_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <stdexcept>

#include "common/hex.h"
#include "common/message_catalog.h"
#include "common/shared_constants.h"
#include "pki/cms_cosign.h"
#include "pki/testing/test_certificate.h"
#include "pki/x509_errors.h"

namespace {

using namespace algorithms;

Bytes hex(std::string_view text) {
    return utils::fromHex(text);
}

// Values run upwards from first and wrap after 255, so counting(256) is 1, 2, ... 255, 0. The two
// halves of such a buffer differ, which makes an exchange of halves visible in a comparison.
Bytes counting(size_t size, uint8_t first = 1) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

Bytes concat(const Bytes& left, const Bytes& right) {
    Bytes out = left;
    out.insert(out.end(), right.begin(), right.end());
    return out;
}

// The rsa flag picks the kind of key, and with it the algorithms a signer made from the
// certificate names: GOST by default, RSA with SHA-256 when set.
X509 certificate(const Bytes& serial, std::string_view issuer, bool rsa = false) {
    return testcertificate::make(serial, issuer, rsa);
}

// The attributes as a SignerInfo carries them: [0] IMPLICIT SET OF.
Bytes implicitAttributes(const pkcs9::Attributes& attributes) {
    Bytes encoded = attributes.encode();
    // An IMPLICIT tag replaces the SET tag and leaves length and contents alone, so overwriting
    // the first byte is enough.
    encoded.front() = 0xA0;
    return encoded;
}

// Holds the content type and the message digest. The reader refuses signed attributes that lack
// the digest, so tests that want a readable signer start from here.
pkcs9::Attributes attributesWithDigest(const Bytes& digest) {
    pkcs9::Attributes attributes;
    attributes.addValue(oid::kContentType, der::encodeOid(oid::kCmsData));
    attributes.addValue(oid::kMessageDigest, der::encodeOctetString(digest));
    return attributes;
}

// The elements of the SignedData inside a ContentInfo.
der::ElementList signedDataElements(const Bytes& contentInfo) {
    // A ContentInfo is a SEQUENCE of the type OID and a [0] wrapper. The value of that wrapper is
    // the whole SignedData SEQUENCE, which is decoded once more to reach its fields. A missing
    // element makes at() throw, which fails the calling test.
    const der::ElementList outer = der::decodeSequence(contentInfo);
    EXPECT_EQ(outer.at(0), der::encodeOid(oid::kCmsSignedData));
    return der::decodeSequence(Tlv(outer.at(1)).value());
}

// The signers are the last field whether or not certificates were written before them, so back()
// finds them in containers of four and of five elements alike.
der::ElementList onlySigner(const der::ElementList& signedData) {
    const der::ElementSet signers = der::decodeSet(signedData.back());
    EXPECT_EQ(signers.size(), 1u);
    return der::decodeSequence(*signers.begin());
}

// The reverse of signedDataElements: a test can take a container apart, change one element and
// wrap the list up again for the reader.
Bytes contentInfoAround(const der::ElementList& signedData) {
    return der::encodeSequence({der::encodeOid(oid::kCmsSignedData),
                                der::encodeTagged(0xA0, der::encodeSequence(signedData))});
}

// Holds the signer's material shared by the tests and switches the global message catalog to
// English, since several tests compare error texts. TearDown sets Russian again because the
// catalog outlives the test and would otherwise carry the language into the next one.
class SignedDataTest : public ::testing::Test {
protected:
    void SetUp() override { pkcsMessages.setLanguage(kLanguageEnglish); }
    void TearDown() override { pkcsMessages.setLanguage(kLanguageRussian); }

    // The leading zero byte belongs to the serial: C3 alone has its top bit set and would be a
    // negative INTEGER. In DER it shows up as 02 02 00 C3.
    const X509 certificate_ = certificate(hex("00C3"), "Test CA");
    // Two halves of 32 equal bytes each, 0x11 and 0x22, so one look at the written value tells
    // whether the halves were exchanged.
    const Bytes signature_ = concat(Bytes(32, 0x11), Bytes(32, 0x22));
    const pkcs9::Attributes attributes_ = attributesWithDigest(Bytes(32, 0xAB));
};

// Format 1 is checked field by field: version, digest algorithms, content info, certificates and
// signers, then the six fields of the one signer.
TEST_F(SignedDataTest, FormatOneWritesCertificateIssuerAndExchangedHalves) {
    const SignedData signedData(certificate_, signature_, attributes_, cmsformat::kSignerIssuer);
    const der::ElementList elements = signedDataElements(signedData.encode(true));
    // ASSERT stops the test here, because the lines below index the list and a shorter one would
    // be read past its end.
    ASSERT_EQ(elements.size(), 5u);
    EXPECT_EQ(elements[0], hex("020101"));
    EXPECT_EQ(der::decodeSet(elements[1]), der::ElementSet{Algorithm(kGost3411_94).encode()});
    // No content was set, so the content info holds the type OID alone, without a [0] field after
    // it.
    EXPECT_EQ(elements[2], der::encodeSequence({der::encodeOid(oid::kCmsData)}));
    EXPECT_EQ(elements[3], der::encodeTagged(0xA0, certificate_.der()));

    const der::ElementList signer = onlySigner(elements);
    ASSERT_EQ(signer.size(), 6u);
    EXPECT_EQ(signer[0], hex("020101"));
    EXPECT_EQ(signer[1], der::encodeSequence({certificate_.issuer(), hex("020200C3")}));
    EXPECT_EQ(signer[2], Algorithm(kGost3411_94).encode());
    EXPECT_EQ(signer[3], implicitAttributes(attributes_));
    // The key's algorithm, not the combined signature algorithm.
    EXPECT_EQ(signer[4], Algorithm(kGost3410_2001).encode());
    // The stored signature is 32 bytes of 0x11 and then 32 of 0x22; this format writes the 0x22
    // half first.
    EXPECT_EQ(signer[5], der::encodeOctetString(concat(Bytes(32, 0x22), Bytes(32, 0x11))));
}

TEST_F(SignedDataTest, FormatZeroWritesEmptyIssuerStoredSignatureAndNoCertificates) {
    const SignedData signedData(certificate_, signature_, attributes_, cmsformat::kEmptyIssuer);
    const der::ElementList elements = signedDataElements(signedData.encode(true));
    // One element fewer than in format 1: the certificates are left out even though encode was
    // asked for them with true.
    ASSERT_EQ(elements.size(), 4u);
    const der::ElementList signer = onlySigner(elements);
    // A SEQUENCE of 6 bytes: the empty issuer 30 00 takes two, the serial 02 02 00 C3 takes four.
    EXPECT_EQ(signer[1], hex("30063000020200C3"));
    EXPECT_EQ(signer[5], der::encodeOctetString(signature_));
}

TEST_F(SignedDataTest, FormatTwoTakesIssuerAndSerialFromTheCertificate) {
    // The signer's own serial 07 differs from the certificate's 00C3 on purpose. Format 2 has to
    // write the certificate's serial and format 1 the signer's, while the issuer comes from the
    // certificate in both.
    const SignerInfo signer(hex("07"), signature_, attributes_, Algorithm(kGost3410_2001),
                            Algorithm(kGost3411_94), certificate_);
    const der::ElementList written =
        der::decodeSequence(signer.encode(cmsformat::kCertificateIssuerAndSerial));
    EXPECT_EQ(written[1], der::encodeSequence({certificate_.issuer(), hex("020200C3")}));
    EXPECT_EQ(der::decodeSequence(signer.encode(cmsformat::kSignerIssuer))[1],
              der::encodeSequence({certificate_.issuer(), hex("020107")}));
}

// The format is not checked when the object is made; the constructor accepts 3 and encode throws.
// The error is std::invalid_argument and not a container error, as the mistake lies with the
// caller and not with the data.
TEST_F(SignedDataTest, UnknownFormatFailsToWrite) {
    const SignedData signedData(certificate_, signature_, attributes_, 3);
    try {
        signedData.encode(true);
        // Reached when encode returns normally. FAIL also leaves the test function, so the check
        // below it is then skipped.
        FAIL() << "format 3 was written";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Unknown signature format");
    }
    EXPECT_THROW(SignerInfo(certificate_, signature_, attributes_).encode(-1),
                 std::invalid_argument);
}

TEST_F(SignedDataTest, ContentIsAttachedAsData) {
    SignedData signedData(certificate_, signature_, attributes_, cmsformat::kSignerIssuer);
    EXPECT_TRUE(signedData.content().empty());
    signedData.setContent(hex("616263"));
    // The getter gives back the bare bytes. The OCTET STRING and the [0] wrapper around them
    // appear in the encoding alone.
    EXPECT_EQ(signedData.content(), hex("616263"));
    EXPECT_EQ(signedData.contentType(), der::encodeOid(oid::kCmsData));
    // A0 05 is the [0] wrapper around five bytes: 04 03 and the three content bytes. Leaving the
    // certificates out with false does not move this field, because they come after it.
    EXPECT_EQ(signedDataElements(signedData.encode(false))[2],
              der::encodeSequence({der::encodeOid(oid::kCmsData), hex("A0050403616263")}));
}

// Whatever a format does to the signature on writing, reading with the same format has to undo it,
// so the signature must compare equal to the stored one for 0, 1 and 2.
TEST_F(SignedDataTest, EachFormatReadsBackWhatItWrote) {
    for (int32_t format : {0, 1, 2}) {
        SCOPED_TRACE(format);
        SignedData written(certificate_, signature_, attributes_, format);
        written.setContent(hex("616263"));
        // The reader is told the format by its caller, and the test passes the one used for
        // writing.
        const SignedData read(written.encode(true), format);
        ASSERT_EQ(read.signerInfos().size(), 1u);
        const SignerInfo signer = read.signerInfos().front();
        EXPECT_EQ(signer.signature(), signature_);
        EXPECT_EQ(signer.serial(), hex("00C3"));
        EXPECT_EQ(signer.digestAlgorithm(), Algorithm(kGost3411_94));
        // The file names the key algorithm, which reads as the signature entry.
        EXPECT_EQ(signer.signatureAlgorithm(), Algorithm(kGost3410_2001));
        // Attributes are compared through their encoding, which shows that the bytes covered by a
        // signature survive the round trip.
        EXPECT_EQ(signer.signedAttributes().encode(), attributes_.encode());
        EXPECT_EQ(signer.messageDigest(), Bytes(32, 0xAB));
        EXPECT_EQ(read.content(), hex("616263"));
        // Only format 1 carries the certificate, so only there it is found.
        EXPECT_EQ(signer.certificate().empty(), format != cmsformat::kSignerIssuer);
        // Format 2 names the signer by its certificate, which the container
        // does not carry, so only the other two can be written again.
        if (format != cmsformat::kCertificateIssuerAndSerial) {
            EXPECT_EQ(read.encode(true), written.encode(true));
        }
    }
}

// The exchange of halves belongs to GOST signatures. An RSA value is one number, and swapping its
// halves would destroy it, so format 1 has to write it as stored.
TEST_F(SignedDataTest, RsaSignaturesAreNeverExchanged) {
    const X509 rsaCertificate = certificate(hex("0101"), "RSA CA", true);
    // 256 bytes with unlike halves: the first begins with 1, the second with 129. With equal
    // halves an unwanted exchange would go unnoticed.
    const Bytes signature = counting(256);
    const SignedData written(rsaCertificate, signature, attributes_, cmsformat::kSignerIssuer);
    const der::ElementList signer = onlySigner(signedDataElements(written.encode(true)));
    EXPECT_EQ(signer[2], Algorithm(kSha256).encode());
    EXPECT_EQ(signer[4], Algorithm(kRsaEncryption).encode());
    EXPECT_EQ(signer[5], der::encodeOctetString(signature));
    const SignerInfo read = SignedData(written.encode(true), 1).signerInfos().front();
    EXPECT_EQ(read.signature(), signature);
    // The flag makes no difference for RSA: both forms of the getter return the bytes as they were
    // stored.
    EXPECT_EQ(read.signature(true), signature);
    EXPECT_EQ(read.certificate(), rsaCertificate);
}

// Covers the constructors that take a serial and a signature algorithm, with an empty X509 or a
// real one. The digest is settled by the signature algorithm for GOST; for RSA the caller's choice
// comes first and the signature algorithm is the fallback.
TEST_F(SignedDataTest, SerialNumberSignerTakesTheRightDigestAndSerial) {
    // SHA-256 is passed although the signature algorithm already names GOST R 34.11-94. The checks
    // below expect the GOST digest, so the argument has no effect here.
    const SignedData fromNumber(0x1234, Algorithm(kGost3410_2001WithGost3411_94), X509(),
                                signature_, attributes_, false, Algorithm(kSha256));
    EXPECT_EQ(fromNumber.format(), cmsformat::kSignerIssuer);
    const SignerInfo gost = fromNumber.signerInfos().front();
    // The number becomes big-endian bytes: 0x1234 is 12 34.
    EXPECT_EQ(gost.serial(), hex("1234"));
    EXPECT_EQ(gost.digestAlgorithm(), Algorithm(kGost3411_94));
    EXPECT_TRUE(fromNumber.certificates().empty());

    // For RSA the passed SHA-512 wins over the SHA-1 in the signature algorithm's name.
    const SignerInfo rsa(7, Algorithm(kSha1WithRsa), X509(), counting(128), attributes_,
                         Algorithm(kSha512));
    EXPECT_EQ(rsa.digestAlgorithm(), Algorithm(kSha512));
    // An empty Algorithm means no choice was made, so SHA-1 is taken from the signature algorithm.
    // The certificate's serial 00C3 also replaces the given 7, which counts when there is no
    // certificate, as in the two signers above.
    const SignerInfo rsaDefault(7, Algorithm(kSha1WithRsa), certificate_, counting(128),
                                attributes_, Algorithm());
    EXPECT_EQ(rsaDefault.digestAlgorithm(), Algorithm(kSha1));
    EXPECT_EQ(rsaDefault.serial(), hex("00C3"));

    // The boolean argument selects the format: true gives the empty issuer form, false, as in the
    // first object of this test, format 1.
    EXPECT_EQ(
        SignedData(1, Algorithm(kGost3410_2001), X509(), signature_, attributes_, true, Algorithm())
            .format(),
        cmsformat::kEmptyIssuer);
    // A zero serial gives way to the certificate's.
    EXPECT_EQ(SignerInfo(hex("00"), signature_, attributes_, Algorithm(kGost3410_2001),
                         Algorithm(kGost3411_94), certificate_)
                  .serial(),
              hex("00C3"));
}

TEST_F(SignedDataTest, BareSignedDataReadsLikeTheContentInfo) {
    const SignedData written(certificate_, signature_, attributes_, cmsformat::kSignerIssuer);
    // Removes the ContentInfo layer by encoding the inner elements as a SEQUENCE of their own. The
    // reader accepts both shapes, and writing the result again restores the outer layer.
    const Bytes bare = der::encodeSequence(signedDataElements(written.encode(true)));
    const SignedData read(bare, cmsformat::kSignerIssuer);
    EXPECT_EQ(read.encode(true), written.encode(true));
}

TEST_F(SignedDataTest, EqualSignersAreWrittenOnceInByteOrder) {
    const SignerInfo first(certificate_, signature_, attributes_);
    const SignerInfo second(certificate(hex("01"), "Other CA"), signature_, attributes_);
    // Three signers go in and one of them is there twice. Two signers and two certificates must
    // come out, both in the written bytes and after reading them back.
    const SignedData signedData({second, first, first}, cmsformat::kSignerIssuer);
    const der::ElementSet signers =
        der::decodeSet(signedDataElements(signedData.encode(true)).back());
    EXPECT_EQ(signers.size(), 2u);
    EXPECT_EQ(SignedData(signedData.encode(true), 1).signerInfos().size(), 2u);
    EXPECT_EQ(signedData.certificates().size(), 2u);
}

// Adding a signer to an object in memory also brings its certificate and digest algorithm into the
// container's sets. Without them the second signer could not be matched with its certificate after
// reading, which the loop at the end checks for both.
TEST_F(SignedDataTest, CoSignerJoinsCertificatesAndDigests) {
    SignedData signedData(certificate_, signature_, attributes_, cmsformat::kSignerIssuer);
    const X509 rsaCertificate = certificate(hex("0101"), "RSA CA", true);
    signedData.addSignerInfo(SignerInfo(rsaCertificate, counting(128), attributes_));
    EXPECT_EQ(signedData.certificates(),
              (der::ElementSet{certificate_.der(), rsaCertificate.der()}));
    EXPECT_EQ(signedData.digestAlgorithms(),
              (der::ElementSet{Algorithm(kGost3411_94).encode(), Algorithm(kSha256).encode()}));
    const SignedData read(signedData.encode(true), cmsformat::kSignerIssuer);
    ASSERT_EQ(read.signerInfos().size(), 2u);
    for (const SignerInfo& signer : read.signerInfos()) {
        EXPECT_FALSE(signer.certificate().empty());
    }
}

// A co-signer goes after the signers there, its certificate and digest
// algorithm after theirs unless they are there already; nothing carried is
// written again or re-sorted.
TEST_F(SignedDataTest, ACoSignerIsAddedAfterWhatTheContainerCarried) {
    const Bytes existing =
        SignedData(certificate_, signature_, attributes_, cmsformat::kSignerIssuer).encode(true);
    const der::ElementList carried = signedDataElements(existing);
    const X509 rsaCertificate = certificate(hex("0101"), "RSA CA", true);
    const SignerInfo rsaSigner(rsaCertificate, counting(128), attributes_);
    const SignerInfo sameSigner(certificate_, signature_, attributes_);
    const Bytes gost94 = Algorithm(kGost3411_94).encode();
    const Bytes sha256 = Algorithm(kSha256).encode();
    // splitElements returns the elements in the order they are stored, whereas decodeSet returns
    // an ElementSet. Order is what this test is about, so it splits and compares lists. The old
    // signer is kept as raw bytes to show that it is not encoded anew.
    const Bytes oldSigner = der::splitElements(Tlv(carried.back()).value()).at(0);
    const struct {
        const char* name;
        // A reference to one of the two signers declared above, which live until the end of the
        // test, so the table makes no copies of them.
        const SignerInfo& signer;
        int32_t format;
        // Governs the certificate alone. In the rows with false the digest list still grows to two
        // entries, because the new signer's digest algorithm has to be announced in any case.
        bool withCertificate;
        der::ElementList certificates;
        der::ElementList digests;
        der::ElementList signers;
    } cases[] = {
        {"with its certificate",
         rsaSigner,
         cmsformat::kSignerIssuer,
         true,
         {certificate_.der(), rsaCertificate.der()},
         {gost94, sha256},
         {oldSigner, rsaSigner.encode(cmsformat::kSignerIssuer)}},
        {"without",
         rsaSigner,
         cmsformat::kSignerIssuer,
         false,
         {certificate_.der()},
         {gost94, sha256},
         {oldSigner, rsaSigner.encode(cmsformat::kSignerIssuer)}},
        {"in the uMarv form",
         rsaSigner,
         cmsformat::kEmptyIssuer,
         false,
         {certificate_.der()},
         {gost94, sha256},
         {oldSigner, rsaSigner.encode(cmsformat::kEmptyIssuer)}},
        {"a signer already there",
         sameSigner,
         cmsformat::kSignerIssuer,
         true,
         {certificate_.der()},
         {gost94},
         {oldSigner}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The format applies to the signer being added. In the empty issuer row the old signer
        // must keep its format 1 bytes, and in the last row an equal signer leaves all three lists
        // as they were, although its certificate was offered.
        const der::ElementList written =
            signedDataElements(cms::addSigner(existing, c.signer, c.format, c.withCertificate));
        ASSERT_EQ(written.size(), 5u);
        // Version and content info are taken over byte for byte.
        EXPECT_EQ(written[0], carried[0]);
        EXPECT_EQ(der::splitElements(Tlv(written[1]).value()), c.digests);
        EXPECT_EQ(written[2], carried[2]);
        EXPECT_EQ(der::splitElements(Tlv(written[3]).value()), c.certificates);
        EXPECT_EQ(der::splitElements(Tlv(written[4]).value()), c.signers);
    }
    // What cannot be read as a container is refused as before.
    EXPECT_THROW(cms::addSigner(hex("3003020101"), rsaSigner, 1, true), ParseCmsContainerError);
}

TEST_F(SignedDataTest, SignerWithoutItsCertificateReadsWithAnEmptyOne) {
    const SignedData written(certificate_, signature_, attributes_, cmsformat::kSignerIssuer);
    // Writing with false drops the certificate. The signer is still found, because its serial
    // comes from the identifier and not from a certificate.
    const SignerInfo read = SignedData(written.encode(false), 1).signerInfos().front();
    EXPECT_TRUE(read.certificate().empty());
    EXPECT_EQ(read.serial(), hex("00C3"));
}

TEST_F(SignedDataTest, SignerWithoutSignedAttributes) {
    const SignedData written(certificate_, signature_, pkcs9::Attributes(),
                             cmsformat::kSignerIssuer);
    const der::ElementList signer = onlySigner(signedDataElements(written.encode(true)));
    // With no attributes the [0] field is left out altogether instead of being written empty. Five
    // fields remain, and the signature algorithm and the signature each move up by one place.
    EXPECT_EQ(signer.size(), 5u);
    const SignerInfo read = SignedData(written.encode(true), 1).signerInfos().front();
    EXPECT_TRUE(read.signedAttributes().empty());
    // A missing digest is an error when signed attributes are there without one. With no
    // attributes at all the digest reads as empty.
    EXPECT_TRUE(read.messageDigest().empty());
    EXPECT_EQ(read.signature(), signature_);
}

// Some writers leave out the NULL parameters of the digest and signature
// algorithms; the signer reads as with them.
TEST_F(SignedDataTest, AlgorithmsWithoutParametersReadAsWithNull) {
    const SignedData written(certificate_, signature_, attributes_, cmsformat::kSignerIssuer);
    der::ElementList signedData = signedDataElements(written.encode(true));
    der::ElementList signer = onlySigner(signedData);
    // Rebuilds an algorithm identifier from its OID alone, dropping what follows it.
    const auto withoutNull = [](const Bytes& identifier) {
        return der::encodeSequence({der::decodeSequence(identifier).at(0)});
    };
    signer[2] = withoutNull(signer[2]);
    signer[4] = withoutNull(signer[4]);
    // The altered signer has to be put back into the SET before the container is wrapped, as the
    // list holds encoded copies and not views of the signer's fields.
    signedData.back() = der::encodeSet({der::encodeSequence(signer)});
    const SignerInfo read = SignedData(contentInfoAround(signedData), 1).signerInfos().front();
    EXPECT_EQ(read.digestAlgorithm(), Algorithm(kGost3411_94));
    EXPECT_EQ(read.signatureAlgorithm(), Algorithm(kGost3410_2001));
    EXPECT_EQ(read.messageDigest(), Bytes(32, 0xAB));
}

// Reads a container whose only signer is made of the given elements.
SignedData readWithSigner(const der::ElementList& signer) {
    const der::ElementList signedData{hex("020101"),
                                      der::encodeSet({Algorithm(kGost3411_94).encode()}),
                                      der::encodeSequence({der::encodeOid(oid::kCmsData)}),
                                      der::encodeSet({der::encodeSequence(signer)})};
    return SignedData(contentInfoAround(signedData), cmsformat::kSignerIssuer);
}

// Turns the outcome into one comparable string, detail code, space and message, or "no error" when
// the read succeeds. Exceptions of other types are not caught and fail the test. The message part
// depends on the catalog's language, set to English by the fixture.
std::string detailOf(const std::function<void()>& read) {
    try {
        read();
    } catch (const ParseCmsContainerError& error) {
        return error.detailCode() + " " + error.what();
    }
    return "no error";
}

// Each row changes one thing in a readable signer, and the rows ending in "no error" mark how far
// the reader is lenient: missing algorithm parameters and trailing unsigned attributes are both
// accepted.
TEST_F(SignedDataTest, MalformedContainersFailWithTheirDetail) {
    const Bytes sid = der::encodeSequence({hex("3000"), hex("020200C3")});
    const Bytes digest = Algorithm(kGost3411_94).encode();
    const Bytes attributes = implicitAttributes(attributes_);
    const Bytes keyAlgorithm = Algorithm(kGost3410_2001).encode();
    const Bytes signature = der::encodeOctetString(signature_);
    pkcs9::Attributes noDigest;
    noDigest.addValue(oid::kContentType, der::encodeOid(oid::kCmsData));
    const Bytes withoutDigest = implicitAttributes(noDigest);
    // The same attributes under tag [1], which marks them as unsigned. They hold no message digest
    // either, yet the last row must read without an error: the digest is demanded of the signed
    // attributes.
    Bytes unsignedAttributes = withoutDigest;
    unsignedAttributes.front() = 0xA1;

    // Shared by the rows whose elements are too few or of the wrong kind, as opposed to the
    // numbered details for a bad identifier, digest or signature.
    const std::string kStructure = "PKCS-001001 Parsing CMS error: Error parsing CMS sign";
    struct Case {
        const char* name;
        der::ElementList signer;
        std::string expected;
    } cases[] = {
        {"four elements", {hex("020101"), sid, digest, keyAlgorithm}, kStructure},
        {"only a version", {hex("020101")}, kStructure},
        {"sid without serial",
         {hex("020101"), der::encodeSequence({hex("3000")}), digest, keyAlgorithm, signature},
         "PKCS-002001 Parsing CMS error: Incorrect issuer and serial number info"},
        {"attributes without digest",
         {hex("020101"), sid, digest, withoutDigest, keyAlgorithm, signature},
         "PKCS-002002 Parsing CMS error: No message digest"},
        {"empty signature",
         {hex("020101"), sid, digest, attributes, keyAlgorithm, hex("0400")},
         "PKCS-002003 Parsing CMS error: Signature is empty"},
        {"well formed",
         {hex("020101"), sid, digest, attributes, keyAlgorithm, signature},
         "no error"},
        {"attributes and no room for the signature",
         {hex("020101"), sid, digest, attributes, keyAlgorithm},
         kStructure},
        {"algorithms without their optional parameters",
         {hex("020101"), sid, hex("300806062A8503020209"), attributes, hex("300806062A8503020213"),
          signature},
         "no error"},
        {"unsigned attributes after the signature",
         {hex("020101"), sid, digest, attributes, keyAlgorithm, signature, unsignedAttributes},
         "no error"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detailOf([&] { readWithSigner(c.signer); }), c.expected) << c.name;
    }

    // The fourth element is an empty certificates field where the signers would stand if there
    // were no certificates, so the container has no signers. It must fail with the same detail
    // wrapped in a ContentInfo, bare, and cut down to three elements.
    const der::ElementList four{hex("020101"), der::encodeSet({digest}),
                                der::encodeSequence({der::encodeOid(oid::kCmsData)}), hex("A000")};
    EXPECT_EQ(detailOf([&] { SignedData(contentInfoAround(four), 1); }), kStructure);
    EXPECT_EQ(detailOf([&] { SignedData(der::encodeSequence(four), 1); }), kStructure);
    const der::ElementList three(four.begin(), four.begin() + 3);
    EXPECT_EQ(detailOf([&] { SignedData(contentInfoAround(three), 1); }), kStructure);
}

// Separates the error types: broken DER or a wrong tag raises Asn1DecodingError, a container whose
// fields do not add up raises ParseCmsContainerError, and an OID not in the algorithm table raises
// UnknownAlgorithm.
TEST_F(SignedDataTest, MalformedDerFailsInTheCodec) {
    const Bytes digest = Algorithm(kGost3411_94).encode();
    const Bytes eci = der::encodeSequence({der::encodeOid(oid::kCmsData)});
    // An empty SET OF SignerInfo.
    EXPECT_THROW(SignedData(contentInfoAround({hex("020101"), der::encodeSet({digest}), eci,
                                               hex("A000"), hex("3100")}),
                            1),
                 Asn1DecodingError);
    // A crls field is passed over: the signers come after it, and a
    // container that ends with it has none.
    const Bytes signer = der::encodeSequence(
        {hex("020101"), der::encodeSequence({der::encodeSequence({}), hex("020101")}), digest,
         Algorithm(kGost3410_2001).encode(), hex("040101")});
    // A1 02 05 00 is a [1] field holding a NULL. Its contents make no certificate revocation list,
    // so the read succeeds because the field is skipped and not decoded.
    EXPECT_EQ(
        SignedData(contentInfoAround({hex("020101"), der::encodeSet({digest}), eci, hex("A000"),
                                      hex("A1020500"), der::encodeSet({signer})}),
                   1)
            .signerInfos()
            .size(),
        1u);
    EXPECT_THROW(SignedData(contentInfoAround({hex("020101"), der::encodeSet({digest}), eci,
                                               hex("A000"), hex("A1020500")}),
                            1),
                 ParseCmsContainerError);
    // A subject-key-identifier sid is read (RFC 5652 names the signer either
    // way); an empty one names no signer.
    const SignedData byKeyIdentifier = readWithSigner(
        {hex("020103"), hex("800101"), digest, Algorithm(kGost3410_2001).encode(), hex("040101")});
    EXPECT_EQ(byKeyIdentifier.signerInfos().at(0).subjectKeyIdentifier(), hex("01"));
    EXPECT_THROW(readWithSigner({hex("020103"), hex("8000"), digest,
                                 Algorithm(kGost3410_2001).encode(), hex("040101")}),
                 ParseCmsContainerError);
    // Certificates where the signers are expected.
    EXPECT_THROW(SignedData(contentInfoAround({hex("020101"), der::encodeSet({digest}), eci,
                                               hex("A000"), hex("A000")}),
                            1),
                 Asn1DecodingError);
    // A truncated container.
    const Bytes written =
        SignedData(certificate_, signature_, attributes_, cmsformat::kSignerIssuer).encode(true);
    // Nothing at all, a lone tag byte, a cut in the middle and a loss of just the last byte. In
    // each case a length runs past the end of the data, or there is no tag or length to read.
    for (size_t size : {size_t{0}, size_t{1}, written.size() / 2, written.size() - 1}) {
        EXPECT_THROW(
            SignedData(Bytes(written.begin(), written.begin() + static_cast<long>(size)), 1),
            Asn1DecodingError)
            << size;
    }
    // An unknown digest algorithm.
    EXPECT_THROW(readWithSigner({hex("020101"), der::encodeSequence({hex("3000"), hex("020101")}),
                                 der::encodeSequence({der::encodeOid("1.2.3.4")}),
                                 Algorithm(kGost3410_2001).encode(), hex("040101")}),
                 UnknownAlgorithm);
}

// A signer named by issuer and serial gets the certificate of both, the
// issuer compared as a name, or none where no certificate has both; the
// serial alone decides only where the identifier names no issuer. Two issuers
// number from the same serial; the other's certificate sorts before the
// signer's ("A CA") or after it ("Z CA").
TEST_F(SignedDataTest, SignerCertificateIsChosenByIssuerAndSerial) {
    // Builds a Name with one common name under the given string tag. Tag 0x13 is a PrintableString
    // and 0x0C a UTF8String, so the same text can be given a different encoding.
    const auto name = [](uint8_t tag, std::string_view text) {
        return der::encodeSequence({der::encodeSet(
            {der::encodeSequence({der::encodeOid(oid::kCommonName),
                                  der::encodeTagged(tag, Bytes(text.begin(), text.end()))})})});
    };
    const X509 signerCertificate = certificate(hex("01"), "B CA");
    // Which of the two certificates the reader has to pick, if any.
    enum class Chosen { kSigners, kOthers, kNone };
    const struct {
        const char* name;
        const char* otherIssuer;
        Bytes sidIssuer;
        Chosen chosen;
    } cases[] = {
        {"issuer as in the certificate, signer's second", "A CA", signerCertificate.issuer(),
         Chosen::kSigners},
        {"issuer as in the certificate, signer's first", "Z CA", signerCertificate.issuer(),
         Chosen::kSigners},
        {"issuer re-encoded by the writer", "A CA", name(0x13, "b  ca"), Chosen::kSigners},
        {"no certificate of that issuer", "A CA", name(0x0C, "C CA"), Chosen::kNone},
        {"no issuer named: the first of the serial", "A CA", hex("3000"), Chosen::kOthers},
        {"no issuer named, signer's first", "Z CA", hex("3000"), Chosen::kSigners},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const X509 other = certificate(hex("01"), each.otherIssuer);
        const der::ElementSet certificates{other.der(), signerCertificate.der()};
        // Starts from a complete signer and replaces the identifier alone, so the rows differ in
        // nothing but the issuer named and the certificates on offer. Serial 01 fits both
        // certificates.
        der::ElementList elements =
            der::decodeSequence(SignerInfo(signerCertificate, signature_, attributes_)
                                    .encode(cmsformat::kCertificateIssuerAndSerial));
        elements[1] = der::encodeSequence({each.sidIssuer, hex("020101")});
        const SignerInfo read(der::encodeSequence(elements), certificates,
                              cmsformat::kCertificateIssuerAndSerial);
        // Written again, the signer names its certificate's issuer, or the
        // issuer it was read with when none is carried.
        const Bytes rewrittenIssuer = der::decodeSequence(
            der::decodeSequence(read.encode(cmsformat::kSignerIssuer)).at(1))[0];
        switch (each.chosen) {
            case Chosen::kSigners:
                EXPECT_EQ(read.certificate().der(), signerCertificate.der());
                EXPECT_EQ(rewrittenIssuer, signerCertificate.issuer());
                break;
            case Chosen::kOthers:
                EXPECT_EQ(read.certificate().der(), other.der());
                EXPECT_EQ(rewrittenIssuer, other.issuer());
                break;
            case Chosen::kNone:
                EXPECT_TRUE(read.certificate().empty());
                EXPECT_EQ(rewrittenIssuer, each.sidIssuer);
                break;
        }
        // The serial is the one read from the identifier, so it is there in the row without a
        // certificate too.
        EXPECT_EQ(read.serial(), hex("01"));
    }
}

// The message is composed when the error is made. The first error therefore keeps its Russian text
// although English is set before what() is called, and the second one, made afterwards, is in
// English.
TEST(ParseCmsContainerErrorTest, TextFollowsTheLanguageWhenMade) {
    pkcsMessages.setLanguage(kLanguageRussian);
    const ParseCmsContainerError russian(cmserror::kEmptySignature);
    pkcsMessages.setLanguage(kLanguageEnglish);
    EXPECT_STREQ(russian.what(), "Ошибка разбора контейнера CMS: Подпись пуста");
    EXPECT_STREQ(ParseCmsContainerError(cmserror::kEnvelopedDataStructure).what(),
                 "Parsing CMS error: Error parsing CMS enveloped");
    // This test has no fixture to restore the language, so it does so itself.
    pkcsMessages.setLanguage(kLanguageRussian);
}

}  // namespace
