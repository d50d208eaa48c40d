/*
 * Builds small DER certificates in memory and checks what X509 reads from them and how it fails.
 * CertificateParts holds the pieces already encoded; a test swaps the pieces it cares about, calls
 * encode() and hands the bytes to X509. Errors can surface in an accessor instead of the
 * constructor, so some tests call several accessors on one malformed certificate. The last two
 * tests call the free helpers for name lookup and byte conversion directly.
 */
#include "pki/x509.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

#include "common/hex.h"
#include "pki/der.h"
#include "pki/testing/test_certificate.h"
#include "pki/x509_errors.h"

namespace x509_test {

namespace {

using namespace algorithms;

Bytes hex(std::string_view text) {
    return utils::fromHex(text);
}

using testcertificate::counting;

// Encodes a Name: a SEQUENCE of SETs, each holding one SEQUENCE of OID and UTF8String. With a
// single attribute per SET, DER's sorting of SET members cannot disturb the order given by the
// caller.
Bytes name(std::initializer_list<std::pair<std::string_view, std::string_view>> attributes) {
    der::ElementList rdns;
    for (const auto& [oid, text] : attributes) {
        rdns.push_back(der::encodeSet(
            {der::encodeSequence({der::encodeOid(oid), der::encodeUtf8String(text)})}));
    }
    return der::encodeSequence(rdns);
}

// Encodes a key info element: the algorithm with its parameters, then the key as an OCTET STRING
// inside a BIT STRING. The first OID of the parameters is the one gost3410ParamsOid() is expected
// to report.
Bytes gostKeyInfo(const Bytes& key) {
    return der::encodeSequence(
        {der::encodeSequence({der::encodeOid("1.2.643.2.2.19"),
                              der::encodeSequence({der::encodeOid("1.2.643.2.2.35.1"),
                                                   der::encodeOid("1.2.643.2.2.30.1")})}),
         der::encodeBitString(der::encodeOctetString(key), 0)});
}

// The parts of a certificate, each already encoded, put together on demand.
struct CertificateParts {
    // The encoded number is one less than the version it stands for, so 2 means v3. Without a
    // value the element is left out, which is how DER writes the default, v1.
    std::optional<uint64_t> version = 2;
    // The leading zero keeps the INTEGER positive, because C3 has its top bit set.
    Bytes serial = hex("00C3");
    Bytes signatureAlgorithm = Algorithm(kGost3410_2001WithGost3411_94).encode();
    Bytes issuer = name({{"2.5.4.6", "RU"}, {"2.5.4.3", "Test CA"}});
    // One time of each kind: a UTCTime (0x17) start and a GeneralizedTime (0x18) end. The hex
    // spells 20501231235959Z; years from 2050 on do not fit UTCTime's two digits.
    Bytes validity =
        der::encodeSequence({der::encodeTagged(0x17, Bytes{'2', '5', '0', '1', '0', '1', '0', '0',
                                                           '0', '0', '0', '0', 'Z'}),
                             der::encodeTagged(0x18, hex("3230353031323331323335393539"
                                                         "5A"))});
    Bytes subject = name({{"2.5.4.3", "Иванов"}});
    Bytes keyInfo = gostKeyInfo(counting(64));
    // Whatever follows the key info; by default only the [3] extensions element, with an empty
    // list.
    der::ElementList trailing = {der::encodeTagged(0xA3, der::encodeSequence({}))};
    Bytes signature = Bytes(64, 0x5A);

    // The number of TBS elements follows from the fields: six fixed ones, one more with a version,
    // plus the trailing ones. The defaults give 1 + 6 + 1 = 8.
    Bytes encode() const {
        der::ElementList tbs;
        if (version) {
            tbs.push_back(der::encodeTagged(0xA0, der::encodeInteger(*version)));
        }
        tbs.insert(tbs.end(), {der::encodeInteger(serial), signatureAlgorithm, issuer, validity,
                               subject, keyInfo});
        tbs.insert(tbs.end(), trailing.begin(), trailing.end());
        // The signature algorithm stands both inside the signed part and beside it, so changing
        // the one field changes both places.
        return der::encodeSequence(
            {der::encodeSequence(tbs), signatureAlgorithm, der::encodeBitString(signature, 0)});
    }
};

TEST(X509, DefaultValue) {
    const X509 empty;
    EXPECT_TRUE(empty.empty());
    // With nothing to read, version() still answers 02 instead of throwing.
    EXPECT_EQ(empty.version(), hex("02"));
    EXPECT_EQ(empty.id(), hex("00"));
    EXPECT_TRUE(empty.serial().empty());
    EXPECT_TRUE(empty.issuerName().empty());
    EXPECT_TRUE(empty.algorithm().empty());
    // The raw issuer and the signature have no empty answer: asking for them decodes the empty
    // input and throws, while issuerName() above just returns an empty text.
    EXPECT_THROW(empty.issuer(), Asn1DecodingError);
    EXPECT_THROW(empty.signature(), Asn1DecodingError);
}

TEST(X509, ReadsEveryPartOfAVersion3Certificate) {
    const CertificateParts parts;
    // The id comes from the caller and is not read from the certificate.
    X509 certificate(hex("0005"), parts.encode());
    EXPECT_EQ(certificate.tbsVersion(), 2);
    EXPECT_EQ(certificate.version(), hex("02"));
    EXPECT_EQ(certificate.id(), hex("0005"));
    EXPECT_EQ(certificate.serial(), hex("00C3"));
    EXPECT_EQ(certificate.algorithm().name(), "GOST R 34.10-2001/GOST R 34.11-94");
    // Despite its name, signAlgorithm() reports the algorithm of the subject's key, taken from the
    // key info; algorithm() is the one of the signature.
    EXPECT_EQ(certificate.signAlgorithm().name(), "GOST R 34.10-2001");
    EXPECT_EQ(certificate.issuer(), parts.issuer);
    EXPECT_EQ(certificate.subject(), parts.subject);
    EXPECT_EQ(certificate.issuerName(), "Test CA");
    EXPECT_EQ(certificate.subjectName(), "Иванов");
    const auto [notBefore, notAfter] = certificate.validityPeriod();
    EXPECT_EQ(notBefore.tag(), Asn1Time::kUtcTime);
    EXPECT_EQ(notBefore.text(), "250101000000Z");
    EXPECT_EQ(notAfter.tag(), Asn1Time::kGeneralizedTime);
    EXPECT_EQ(notAfter.text(), "20501231235959Z");
    EXPECT_EQ(certificate.keyInfo().size(), 2u);
    EXPECT_EQ(certificate.gost3410ParamsOid(), "1.2.643.2.2.35.1");
    EXPECT_EQ(certificate.gost3410ParamsName(), "id-GostR3410-2001-CryptoPro-A-ParamSet");
    EXPECT_EQ(certificate.gostPublicKey(0), counting(64));
    EXPECT_EQ(certificate.publicKey(0).gostKey(), counting(64));
    EXPECT_EQ(certificate.signature(), parts.signature);

    certificate.setId(hex("0007"));
    // The id was set on one side only, so equality must not depend on it.
    EXPECT_EQ(certificate, X509(parts.encode()));
    EXPECT_EQ(certificate.id(), hex("0007"));
}

// Mode 1 turns round the bytes of each 32-byte half but leaves the halves in their places; modes 0
// and 2 return the key as stored.
TEST(X509, ReversesEachHalfOfTheGostKeyInMode1) {
    const X509 certificate(CertificateParts{}.encode());
    Bytes expected = counting(64);
    std::reverse(expected.begin(), expected.begin() + 32);
    std::reverse(expected.begin() + 32, expected.end());
    // Guards the expected value itself: the first half ends in 1F 20, so once reversed it starts
    // with 20 1F. Reversing all 64 bytes at once would put the key's last byte first.
    EXPECT_EQ(utils::toHex(Bytes(expected.begin(), expected.begin() + 2)), "201F");
    EXPECT_EQ(certificate.gostPublicKey(1), expected);
    EXPECT_EQ(certificate.publicKey(1).gostKey(), expected);
    EXPECT_EQ(certificate.gostPublicKey(2), counting(64));

    // Here the BIT STRING holds a SEQUENCE around the OCTET STRING. The key then comes back as
    // that whole inner element, header included: 04 40 and 64 bytes, 66 in all.
    CertificateParts wrapped;
    const Bytes keyElement = der::encodeOctetString(counting(64));
    wrapped.keyInfo =
        der::encodeSequence({der::decodeSequence(wrapped.keyInfo)[0],
                             der::encodeBitString(der::encodeSequence({keyElement}), 0)});
    EXPECT_EQ(X509(wrapped.encode()).gostPublicKey(0), keyElement);
}

TEST(X509, VersionByElementCount) {
    // Six elements: no version and no extensions, so the serial comes first and the version reads
    // as 0.
    CertificateParts v1;
    v1.version.reset();
    v1.trailing.clear();
    v1.serial = hex("05");
    const X509 first(v1.encode());
    EXPECT_EQ(first.tbsVersion(), 0);
    EXPECT_EQ(first.version(), hex("00"));
    EXPECT_EQ(first.serial(), hex("05"));
    EXPECT_EQ(first.subjectName(), "Иванов");

    // Seven elements: a version but no extensions. tbsVersion() rejects this count, yet version()
    // answers 02 and the serial is still found behind the version element.
    CertificateParts noExtensions;
    noExtensions.trailing.clear();
    const X509 seven(noExtensions.encode());
    EXPECT_THROW(seven.tbsVersion(), X509ParseError);
    EXPECT_EQ(seven.version(), hex("02"));
    EXPECT_EQ(seven.serial(), hex("00C3"));

    CertificateParts uniqueIds;
    // Adds the two optional unique ids, [1] and [2], before the extensions, which makes ten
    // elements.
    uniqueIds.trailing = {hex("810100"), hex("820100"), der::encodeTagged(0xA3, hex("3000"))};
    EXPECT_EQ(X509(uniqueIds.encode()).subjectName(), "Иванов");

    // Eight elements again, but the number inside is 1: the version is read from the element and
    // not inferred from the count.
    CertificateParts v2;
    v2.version = 1;
    EXPECT_EQ(X509(v2.encode()).version(), hex("01"));
}

TEST(X509, StructureErrors) {
    const Bytes oneElement = der::encodeSequence({der::encodeSequence({hex("020101")})});
    EXPECT_THROW(X509(oneElement).certInfo(), X509ParseError);
    // Five elements are one short of the smallest valid TBS. issuer() reports that by throwing,
    // serial() by returning nothing.
    const Bytes fiveInTbs =
        der::encodeSequence({der::encodeSequence({hex("020101"), hex("020101"), hex("020101"),
                                                  hex("020101"), hex("020101")}),
                             hex("0500")});
    EXPECT_THROW(X509(fiveInTbs).issuer(), X509ParseError);
    EXPECT_TRUE(X509(fiveInTbs).serial().empty());
    // Well-formed DER of the wrong shape gives X509ParseError. The next input declares five
    // content bytes but carries two, so decoding itself fails.
    EXPECT_THROW(X509(hex("3003020101")).certInfo(), X509ParseError);
    EXPECT_THROW(X509(hex("30050201")).certInfo(), Asn1DecodingError);

    // Both times are correctly tagged but contain just "25", so the failure comes from reading the
    // time and not from the DER.
    CertificateParts badTime;
    badTime.validity = der::encodeSequence(
        {der::encodeTagged(0x17, hex("3235")), der::encodeTagged(0x17, hex("3235"))});
    EXPECT_THROW(X509(badTime.encode()).validityPeriod(), std::invalid_argument);

    CertificateParts unknownKey;
    unknownKey.keyInfo = der::encodeSequence(
        {der::encodeSequence({der::encodeOid("1.2.840.10045.2.1"), der::encodeNull()}),
         der::encodeBitString(hex("04"), 0)});
    EXPECT_THROW(X509(unknownKey.encode()).signAlgorithm(), UnknownAlgorithm);
    EXPECT_THROW(X509(unknownKey.encode()).publicKey(0), UnknownAlgorithm);

    // An unknown signature algorithm yields an empty Algorithm, unlike an unknown key algorithm,
    // which throws.
    CertificateParts unknownSignature;
    unknownSignature.signatureAlgorithm =
        der::encodeSequence({der::encodeOid("1.2.840.10045.4.3.2")});
    EXPECT_TRUE(X509(unknownSignature.encode()).algorithm().empty());
}

TEST(X509, RsaKeyAndParameterForms) {
    CertificateParts rsa;
    // 129 bytes: a zero sign byte, needed because C3 has its top bit set, and a 128-byte number.
    // The parsed key must come without the sign byte.
    Bytes modulus = {0x00, 0xC3};
    modulus.resize(129, 0x11);
    rsa.keyInfo = der::encodeSequence(
        {Algorithm(kRsaEncryption).encode(),
         der::encodeBitString(
             der::encodeSequence({der::encodeInteger(modulus), der::encodeInteger(hex("010001"))}),
             0)});
    const X509 certificate(rsa.encode());
    EXPECT_EQ(certificate.signAlgorithm().name(), "RSA encryption");
    EXPECT_EQ(certificate.gost3410ParamsOid(), "");
    EXPECT_EQ(certificate.gost3410ParamsName(), "");
    const RsaPublicKey key = certificate.rsaPublicKey();
    EXPECT_EQ(key.modulus, Bytes(modulus.begin() + 1, modulus.end()));
    EXPECT_EQ(key.exponent, 65537u);
    EXPECT_EQ(certificate.publicKey(0).rsaKey(), key);

    // The key sequence lacks its exponent. The try block is there because the text of the
    // exception is checked too, not just its type.
    CertificateParts oneNumber = rsa;
    oneNumber.keyInfo = der::encodeSequence(
        {Algorithm(kRsaEncryption).encode(),
         der::encodeBitString(der::encodeSequence({der::encodeInteger(modulus)}), 0)});
    try {
        X509(oneNumber.encode()).rsaPublicKey();
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }

    // Without parameters the answer falls back to the OID of the key algorithm; parameters that
    // are not a SEQUENCE are an error.
    CertificateParts noParameters;
    noParameters.keyInfo =
        der::encodeSequence({der::encodeSequence({der::encodeOid("1.2.643.2.2.19")}),
                             der::encodeBitString(der::encodeOctetString(counting(64)), 0)});
    EXPECT_EQ(X509(noParameters.encode()).gost3410ParamsOid(), "1.2.643.2.2.19");
    CertificateParts integerParameters = noParameters;
    integerParameters.keyInfo = der::encodeSequence(
        {der::encodeSequence({der::encodeOid("1.2.643.2.2.19"), der::encodeInteger(5)}),
         der::encodeBitString(der::encodeOctetString(counting(64)), 0)});
    EXPECT_THROW(X509(integerParameters.encode()).gost3410ParamsOid(), Asn1DecodingError);
}

TEST(X509, NameSearch) {
    CertificateParts parts;
    parts.issuer = name({{"2.5.4.6", "RU"}, {"2.5.4.10", "Bank"}});
    const X509 certificate(parts.encode());
    // A name without a common name gives an empty text here, while fieldValueByObjId() throws when
    // it finds no match.
    EXPECT_EQ(certificate.issuerName(), "");
    EXPECT_EQ(certificate.issuer(), parts.issuer);

    const Bytes cn = der::encodeSequence({der::encodeOid("2.5.4.3"), der::encodeUtf8String("CN")});
    const Bytes c = der::encodeSequence({der::encodeOid("2.5.4.6"), der::encodeUtf8String("RU")});
    // In a multi-valued RDN only the attribute sorting first is looked at:
    // 2.5.4.3 (55 04 03) sorts before 2.5.4.6 (55 04 06).
    const der::ElementList multi = {der::encodeSet({c, cn})};
    EXPECT_EQ(fieldValueByObjId(multi, "2.5.4.3"), "CN");
    EXPECT_THROW(fieldValueByObjId(multi, "2.5.4.6"), X509ParseError);
    const der::ElementList twice =
        der::decodeSequence(name({{"2.5.4.3", "one"}, {"2.5.4.3", "two"}}));
    // When the attribute occurs twice, the first one wins.
    EXPECT_EQ(fieldValueByObjId(twice, "2.5.4.3"), "one");
    EXPECT_THROW(fieldValueByObjId({}, "2.5.4.3"), X509ParseError);
}

TEST(X509, ByteHelpers) {
    EXPECT_EQ(toBigEndian16(5), hex("0005"));
    EXPECT_EQ(bytesToUint64(hex("0100")), 256u);
    EXPECT_EQ(bytesToUint64(hex("FF")), 255u);
    EXPECT_EQ(bytesToUint64({}), 0u);
    // Nine bytes, of which only the first eight count: they end in 01 02, which is 258, and the FF
    // is ignored.
    EXPECT_EQ(bytesToUint64(hex("0000000000000102FF")), 258u);
}

}  // namespace

}  // namespace x509_test
