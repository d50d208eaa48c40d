#include "pki/der.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/code_pages.h"
#include "common/hex.h"
#include "common/message_catalog.h"
#include "tests/support/test_support.h"

namespace der_test {

namespace {

Bytes hex(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits += c;
        }
    }
    return utils::fromHex(digits);
}

std::string hexOf(const Bytes& bytes) {
    return utils::toHex(bytes);
}

TEST(Asn1DecodingError, TextFollowsTheCurrentLanguage) {
    const Asn1DecodingError error;
    setCatalogLanguage(kLanguageEnglish);
    EXPECT_STREQ(error.what(), "Error parsing ASN.1 data");
    setCatalogLanguage(kLanguageRussian);
    EXPECT_STREQ(error.what(), "Ошибка расшифровки ASN.1 данных");
}

TEST(Tlv, LengthOctetsAreMinimalForEverySizeClass) {
    struct Case {
        std::size_t size;
        const char* length;
    };
    for (const Case& c :
         {Case{0, "00"}, Case{127, "7F"}, Case{128, "8180"}, Case{200, "81C8"}, Case{255, "81FF"},
          Case{256, "820100"}, Case{300, "82012C"}, Case{65535, "82FFFF"}, Case{65536, "83010000"},
          Case{16777216, "8401000000"}}) {
        const Tlv element(0x04, Bytes(c.size, 0xAB));
        EXPECT_EQ(hexOf(element.encodeLength()), c.length) << c.size;
        const Bytes encoded = element.encode();
        ASSERT_EQ(encoded.size(), 1 + std::string(c.length).size() / 2 + c.size);
        const Tlv back(encoded);
        EXPECT_EQ(back.tag(), 0x04);
        EXPECT_EQ(back.value().size(), c.size);
    }
}

TEST(Tlv, ReadsTheFirstElementAndIgnoresTheRest) {
    const Tlv element(hex("04 01 AA BB"));
    EXPECT_EQ(element.tag(), 0x04);
    EXPECT_EQ(hexOf(element.value()), "AA");

    const Tlv nonMinimal(hex("04 82 00 02 AA BB CC"));
    EXPECT_EQ(hexOf(nonMinimal.value()), "AABB");
    EXPECT_EQ(hexOf(nonMinimal.encode()), "0402AABB");

    const Tlv zeroLength(hex("30 80"));
    EXPECT_EQ(zeroLength.tag(), 0x30);
    EXPECT_TRUE(zeroLength.value().empty());
}

TEST(Tlv, RejectsElementsThatDoNotFitTheInput) {
    for (const char* input : {
             "",                      // nothing
             "04",                    // tag only
             "04 05 AA",              // value cut off
             "04 85 00 00 00 00 01",  // five length bytes
             "04 FF",                 // no such length form
             "04 81",                 // length bytes missing
             "04 84 00 00",           // length bytes cut off
             "04 84 FF FF FF FF AA",  // 4 GiB announced
             "04 84 FF FF FF FA AA",  // header plus length wraps 32 bits
             "04 82 01 00 AA",        // 256 announced, one present
         }) {
        EXPECT_THROW(Tlv{hex(input)}, Asn1DecodingError) << input;
    }
}

TEST(Der, EncodesUnsignedIntegersAsNonNegativeIntegers) {
    struct Case {
        uint64_t value;
        const char* der;
    };
    for (const Case& c :
         {Case{0, "020100"}, Case{127, "02017F"}, Case{128, "02020080"}, Case{255, "020200FF"},
          Case{256, "02020100"}, Case{0x7FFFFFFFFFFFFFFFull, "02087FFFFFFFFFFFFFFF"},
          Case{0xFFFFFFFFFFFFFFFFull, "020900FFFFFFFFFFFFFFFF"}}) {
        EXPECT_EQ(hexOf(der::encodeInteger(c.value)), c.der) << c.value;
    }
    // Raw big-endian bytes keep no sign byte.
    EXPECT_EQ(hexOf(der::uint64ToBytes(0)), "00");
    EXPECT_EQ(hexOf(der::uint64ToBytes(128)), "80");
    EXPECT_EQ(hexOf(der::uint64ToBytes(0x0102030405ull)), "0102030405");
    // Content bytes are taken as given.
    EXPECT_EQ(hexOf(der::encodeInteger(Bytes{})), "0200");
    EXPECT_EQ(hexOf(der::encodeInteger(hex("FF"))), "0201FF");
}

TEST(Der, ReadsIntegersBackToNumbers) {
    EXPECT_EQ(hexOf(der::decodeInteger(hex("02 02 00 80"))), "0080");
    EXPECT_EQ(der::toUint64(der::decodeInteger(der::encodeInteger(128))), 128u);
    EXPECT_EQ(der::toUint64(hex("01 00")), 256u);
    EXPECT_EQ(der::toUint64(Bytes{}), 0u);
    EXPECT_EQ(der::toUint64(hex("00 FF FF FF FF FF FF FF FF")), (1ull << 56) - 1);
    EXPECT_THROW(der::decodeInteger(hex("04 01 00")), Asn1DecodingError);
}

TEST(Der, EncodesSimpleTypes) {
    EXPECT_EQ(hexOf(der::encodeBoolean(true)), "0101FF");
    EXPECT_EQ(hexOf(der::encodeBoolean(false)), "010100");
    EXPECT_EQ(hexOf(der::encodeNull()), "0500");
    EXPECT_EQ(hexOf(der::encodeOctetString(hex("0102"))), "04020102");
    EXPECT_EQ(hexOf(der::encodeBitString(hex("A0"), 5)), "030205A0");
    EXPECT_EQ(hexOf(der::encodeUtf8String("ab")), "0C026162");
    EXPECT_EQ(hexOf(der::encodeTagged(0x17, hex("3031"))), "17023031");
    EXPECT_EQ(hexOf(der::encodeSequence({hex("0500"), hex("020101")})), "30050500020101");
    EXPECT_EQ(hexOf(der::encodeSequence({})), "3000");
    EXPECT_EQ(hexOf(der::implicitTag0Primitive(hex("04 02 01 02"))), "80020102");
    EXPECT_EQ(hexOf(der::implicitTag0Constructed(hex("31 00"))), "A000");
    EXPECT_TRUE(der::implicitTag0Primitive({}).empty());
    EXPECT_TRUE(der::implicitTag0Constructed({}).empty());
    try {
        der::encodeBitString(hex("00"), 8);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "incorrect unused bits count");
    }
}

TEST(Der, SetsAreWrittenInDerOrderWithoutDuplicates) {
    const der::ElementSet set{hex("04 02 01 02"), hex("02 01 05"), hex("04 01 01"),
                              hex("02 01 05")};
    EXPECT_EQ(hexOf(der::encodeSet(set)),
              "310A0201050401010402"
              "0102");
    // A proper prefix comes first.
    EXPECT_EQ(hexOf(der::encodeSet({hex("0401"), hex("040100")})),
              "310504010401"
              "00");
    EXPECT_EQ(hexOf(der::encodeSet({})), "3100");
}

TEST(Der, BitStringsCheckTheirUnusedBitsOctet) {
    EXPECT_EQ(hexOf(der::decodeBitString(hex("03 03 00 AB CD"))), "ABCD");
    EXPECT_EQ(hexOf(der::decodeBitString(hex("03 02 05 A0"))), "A0");
    EXPECT_TRUE(der::decodeBitString(hex("03 01 00")).empty());
    for (const char* bad : {"03 00", "03 02 08 A0", "03 01 03", "04 02 00 A0"}) {
        EXPECT_THROW(der::decodeBitString(hex(bad)), Asn1DecodingError) << bad;
    }
}

TEST(Der, OctetStringsAndTagChecks) {
    EXPECT_EQ(hexOf(der::decodeOctetString(hex("04 01 AA BB"))), "AA");
    EXPECT_TRUE(der::decodeOctetString(hex("04 00")).empty());
    EXPECT_THROW(der::decodeOctetString(hex("04 05 AA")), Asn1DecodingError);
    EXPECT_THROW(der::decodeOctetString(hex("03 01 AA")), Asn1DecodingError);
}

TEST(Der, EncodesObjectIdentifiers) {
    struct Case {
        const char* text;
        const char* der;
    };
    for (const Case& c : {
             Case{"1.2.840.113549", "06062A864886F70D"},
             Case{"1.2.643.2.2.19", "06062A8503020213"},
             Case{"2.999.3", "0603883703"},
             Case{"0.0", "060100"},
             Case{"1.39", "06014F"},
             Case{"1.2.268435456", "06062A8180808000"},
             Case{"1. 2 .3", "06022A03"},
             Case{"1..2.3", "06022A03"},
             Case{"1.2.3abc", "06022A03"},
             Case{"01.002.3", "06022A03"},
             Case{"1.2.", "06012A"},
             Case{"1.2.2147483647", "06062A87FFFFFF7F"},
         }) {
        EXPECT_EQ(hexOf(der::encodeOid(c.text)), c.der) << c.text;
    }
    EXPECT_TRUE(der::encodeOid("").empty());
    for (const char* bad : {"1", "3.1", "1.40", "0.40", "1.x", "1.2.-3", "1.2.4294967296",
                            "1.2.2147483648", ".", "1.2.abc"}) {
        EXPECT_THROW(der::encodeOid(bad), Asn1DecodingError) << bad;
    }
    std::string longest = "1.2";
    for (int i = 2; i < 255; ++i) {
        longest += ".1";
    }
    EXPECT_NO_THROW(der::encodeOid(longest));
    EXPECT_THROW(der::encodeOid(longest + ".1"), Asn1DecodingError);
}

TEST(Der, DecodesObjectIdentifiers) {
    struct Case {
        const char* der;
        const char* text;
    };
    for (const Case& c : {
             Case{"06 00", "0.0"},
             Case{"06 03 88 37 03", "2.999.3"},
             Case{"06 06 2A 86 48 86 F7 0D", "1.2.840.113549"},
             Case{"06 01 27", "0.39"},
             Case{"06 01 28", "1.0"},
             Case{"06 01 50", "2.0"},
             // Arcs beyond 32 bits print exactly rather than wrapping.
             Case{"06 07 2A 90 80 80 80 80 00", "1.2.549755813888"},
         }) {
        EXPECT_EQ(der::decodeOid(hex(c.der)), c.text) << c.der;
    }
    for (const char* bad : {"06 01 80", "06 03 2A 86 86", "06 02 2A 80", "02 01 2A",
                            "06 0A 81 81 81 81 81 81 81 81 81 01"}) {
        EXPECT_THROW(der::decodeOid(hex(bad)), Asn1DecodingError) << bad;
    }
    // A 20-byte arc prints; a longer one would only cost time.
    const auto oidWithArcOf = [](std::size_t bytes) {
        Bytes arc(bytes - 1, 0xFF);
        arc.push_back(0x7F);
        arc.insert(arc.begin(), 0x2A);
        return der::encodeTagged(0x06, arc);
    };
    EXPECT_EQ(der::decodeOid(oidWithArcOf(20)), "1.2.1393796574908163946345982392040522594123775");
    EXPECT_THROW(der::decodeOid(oidWithArcOf(21)), Asn1DecodingError);
}

TEST(Der, ObjectIdentifiersSurviveARoundTrip) {
    for (const char* text : {"1.2.643.7.1.1.1.1", "1.2.840.113549.1.9.16.2.47", "2.5.4.3",
                             "2.16.840.1.101.3.4.2.1", "1.2.3.2147483647"}) {
        EXPECT_EQ(der::decodeOid(der::encodeOid(text)), text);
    }
}

TEST(Der, DecodesStringsToUtf8) {
    EXPECT_EQ(der::decodeString(hex("0C 02 61 62")), "ab");
    EXPECT_EQ(der::decodeString(hex("13 02 61 62")), "ab");
    // UTF-8 is kept as it is.
    EXPECT_EQ(der::decodeString(der::encodeUtf8String("Привет")), "Привет");
    // Other bytes are cp1251.
    EXPECT_EQ(der::decodeString(hex("0C 03 CF F0 E8")), "При");
    // BMPString is big-endian UTF-16; an odd last byte is dropped.
    EXPECT_EQ(der::decodeString(hex("1E 04 04 1F 04 40")), "Пр");
    EXPECT_EQ(der::decodeString(hex("1E 03 00 61 00")), "a");
    EXPECT_EQ(der::decodeString(hex("1E 00")), "");
    EXPECT_THROW(der::decodeString(hex("0C 03 61")), Asn1DecodingError);
}

TEST(Der, SplitsSequencesAndSets) {
    const der::ElementList elements = der::decodeSequence(hex("30 06 02 01 05 04 01 AA"));
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(hexOf(elements[0]), "020105");
    EXPECT_EQ(hexOf(elements[1]), "0401AA");

    EXPECT_THROW(der::decodeSequence(hex("30 00")), Asn1DecodingError);
    EXPECT_TRUE(der::decodeSequence(hex("30 00"), true).empty());
    EXPECT_THROW(der::decodeSet(hex("31 00")), Asn1DecodingError);
    EXPECT_THROW(der::decodeSequence(hex("31 03 02 01 05")), Asn1DecodingError);
    EXPECT_THROW(der::decodeSet(hex("30 03 02 01 05")), Asn1DecodingError);
    // An inner element that runs past the body fails the whole split.
    EXPECT_THROW(der::decodeSequence(hex("30 04 02 05 01 02")), Asn1DecodingError);
    // Bytes after the sequence are not part of it.
    EXPECT_EQ(der::decodeSequence(hex("30 03 02 01 05 04 01 AA")).size(), 1u);

    const der::ElementSet set = der::decodeSet(hex("31 06 02 01 05 02 01 05"));
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(hexOf(*set.begin()), "020105");
}

TEST(Der, NonMinimalInnerLengthsAdvanceByTheBytesTheyOccupy) {
    const der::ElementList elements =
        der::decodeSequence(hex("30 0A 04 81 02 AA BB 04 82 00 01 CC"));
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(hexOf(elements[0]), "0402AABB");
    EXPECT_EQ(hexOf(elements[1]), "0401CC");
    EXPECT_EQ(der::elementSize(hex("04 81 02 AA BB FF").data(), 6), 5u);
}

TEST(FindSimpleTlv, FindsTheValueOfATagInAChain) {
    const Bytes data = hex("80 01 AA 83 02 BB CC");
    EXPECT_EQ(hexOf(findSimpleTlv(0x83, data, 0)), "BBCC");
    EXPECT_EQ(hexOf(findSimpleTlv(0x80, data, 0)), "AA");
    EXPECT_EQ(hexOf(findSimpleTlv(0x83, data, 3)), "BBCC");
    EXPECT_TRUE(findSimpleTlv(0x84, data, 0).empty());
    EXPECT_TRUE(findSimpleTlv(0x83, data, 7).empty());
    EXPECT_TRUE(findSimpleTlv(0x83, {}, 0).empty());
}

TEST(FindSimpleTlv, EndsWithoutReadingPastTheData) {
    // The value runs past the end.
    EXPECT_TRUE(findSimpleTlv(0x83, hex("80 01 AA 83 05 BB"), 0).empty());
    // The length byte is missing.
    EXPECT_TRUE(findSimpleTlv(0x83, hex("80 01 AA 83"), 0).empty());
    EXPECT_TRUE(findSimpleTlv(0x83, hex("80"), 0).empty());
    // A chain that would wrap round the one-byte offset ends instead of looping.
    Bytes looping(300, 0x00);
    looping[0] = 0x80;
    looping[1] = 0xFE;  // next element at 256
    EXPECT_TRUE(findSimpleTlv(0x83, looping, 0).empty());
    // Elements of more than 256 bytes of data are searched up to offset 255.
    Bytes wide(300, 0x00);
    wide[0] = 0x80;
    wide[1] = 0xFD;  // next element at 255
    wide[255] = 0x83;
    wide[256] = 0x02;
    wide[257] = 0x11;
    wide[258] = 0x22;
    EXPECT_EQ(hexOf(findSimpleTlv(0x83, wide, 0)), "1122");
}

// What we write must equal what OpenSSL generates from the same description.
class DerIntegration : public ::testing::Test {
protected:
    Bytes generate(const std::string& config) {
        const auto configPath = folder_ / "gen.cnf";
        const auto outPath = folder_ / "gen.der";
        testsupport::writeFile(configPath, Bytes(config.begin(), config.end()));
        const auto result = testsupport::runCommand(
            "openssl asn1parse -genconf " + testsupport::shellQuoted(configPath) + " -noout -out " +
            testsupport::shellQuoted(outPath) + " 2>&1");
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return testsupport::readFile(outPath);
    }

    std::string parse(const Bytes& der) {
        const auto path = folder_ / "parse.der";
        testsupport::writeFile(path, der);
        const auto result = testsupport::runCommand("openssl asn1parse -inform DER -in " +
                                                    testsupport::shellQuoted(path) + " 2>&1");
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return result.output;
    }

    testsupport::TemporaryFolder folder_;
};

TEST_F(DerIntegration, SampleStructureEqualsOpenSslOutput) {
    const Bytes long300(300, 0x5A);
    const std::string config =
        "asn1=SEQUENCE:top\n"
        "[top]\n"
        "small=INTEGER:0\n"
        "edge=INTEGER:128\n"
        "wide=INTEGER:256\n"
        "max=INTEGER:0xFFFFFFFFFFFFFFFF\n"
        "flag=BOOLEAN:TRUE\n"
        "off=BOOLEAN:FALSE\n"
        "oid1=OID:1.2.840.113549\n"
        "oid2=OID:1.2.643.2.2.19\n"
        "oid3=OID:2.999.3\n"
        "octets=FORMAT:HEX,OCTETSTRING:" +
        utils::toHex(long300) +
        "\n"
        "bits=FORMAT:HEX,BITSTRING:ABCD\n"
        "nothing=NULL\n"
        "text=FORMAT:UTF8,UTF8String:Привет\n"
        "inner=SET:inner\n"
        "[inner]\n"
        "a=OCTETSTRING:b\n"
        "b=INTEGER:7\n"
        "c=OCTETSTRING:ab\n"
        "d=INTEGER:6\n";
    const Bytes expected = generate(config);

    const Bytes ours = der::encodeSequence({
        der::encodeInteger(uint64_t{0}),
        der::encodeInteger(uint64_t{128}),
        der::encodeInteger(uint64_t{256}),
        der::encodeInteger(0xFFFFFFFFFFFFFFFFull),
        der::encodeBoolean(true),
        der::encodeBoolean(false),
        der::encodeOid("1.2.840.113549"),
        der::encodeOid("1.2.643.2.2.19"),
        der::encodeOid("2.999.3"),
        der::encodeOctetString(long300),
        der::encodeBitString(hex("ABCD"), 0),
        der::encodeNull(),
        der::encodeUtf8String("Привет"),
        der::encodeSet(
            {der::encodeOctetString(testsupport::bytesOf("b")), der::encodeInteger(uint64_t{7}),
             der::encodeOctetString(testsupport::bytesOf("ab")), der::encodeInteger(uint64_t{6})}),
    });
    EXPECT_EQ(hexOf(ours), hexOf(expected));

    // And we read back every element OpenSSL wrote.
    const der::ElementList elements = der::decodeSequence(expected);
    ASSERT_EQ(elements.size(), 14u);
    EXPECT_EQ(der::toUint64(der::decodeInteger(elements[1])), 128u);
    EXPECT_EQ(der::decodeOid(elements[7]), "1.2.643.2.2.19");
    EXPECT_EQ(der::decodeOctetString(elements[9]), long300);
    EXPECT_EQ(hexOf(der::decodeBitString(elements[10])), "ABCD");
    EXPECT_EQ(der::decodeString(elements[12]), "Привет");
    EXPECT_EQ(der::decodeSet(elements[13]).size(), 4u);
}

TEST_F(DerIntegration, LongArcsReadAsOpenSslPrintsThem) {
    const std::string uuidOid = "2.25.329800735698586629295641978511506172918";
    const Bytes der = generate("asn1=OID:" + uuidOid + "\n");
    EXPECT_EQ(der::decodeOid(der), uuidOid);
    EXPECT_NE(parse(der).find(uuidOid), std::string::npos);
}

TEST_F(DerIntegration, OpenSslParsesWhatWeWrite) {
    const Bytes ours = der::encodeSequence({der::encodeInteger(uint64_t{128}),
                                            der::encodeOid("1.3.6.1.4.1.99999.1"),
                                            der::encodeTagged(0xA0, der::encodeNull())});
    const std::string listing = parse(ours);
    EXPECT_NE(listing.find("INTEGER           :80"), std::string::npos) << listing;
    EXPECT_NE(listing.find(":1.3.6.1.4.1.99999.1"), std::string::npos) << listing;
    EXPECT_NE(listing.find("cont [ 0 ]"), std::string::npos) << listing;
}

}  // namespace

}  // namespace der_test
