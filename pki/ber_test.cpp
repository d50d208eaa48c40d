#include "pki/ber.h"

#include <gtest/gtest.h>

#include <string>

#include "common/hex.h"

namespace ber_test {

Bytes hex(const std::string& text) {
    return utils::fromHex(text);
}

// What other writers send in BER becomes what the DER readers take; DER
// stays as it is.
TEST(BerDefiniteForm, IndefiniteLengthsAndPiecesBecomeDefinite) {
    const struct {
        const char* name;
        const char* input;
        const char* expected;
    } cases[] = {
        {"DER", "30050201010500", "30050201010500"},
        {"bytes after the element", "30050201010500FF", "30050201010500"},
        {"non-minimal length", "308103020105", "3003020105"},
        {"indefinite sequence", "308002010105000000", "30050201010500"},
        {"nested indefinite", "3080308002010100000000", "30053003020101"},
        {"empty indefinite", "30800000", "3000"},
        {"string in pieces",
         "248004026162040163"
         "0000",
         "0403616263"},
        {"pieces inside pieces",
         "24802406040161040162040163"
         "0000",
         "0403616263"},
        {"definite pieces under indefinite",
         "A080248004026162"
         "0000"
         "A0022400"
         "0000",
         "A00804026162A0020400"},
        {"content as OpenSSL streams it",
         "3080"
         "06092A864886F70D010701"
         "A080"
         "2480"
         "04026869"
         "0000"
         "0000"
         "0000",
         "3011"
         "06092A864886F70D010701"
         "A004"
         "04026869"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ber::definiteForm(hex(c.input)), hex(c.expected)) << c.name;
    }
}

TEST(BerDefiniteForm, MalformedInputIsRefused) {
    std::string deep;
    for (int i = 0; i < 70; ++i) {
        deep = "3080" + deep + "0000";
    }
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"no end-of-contents", "3080020101"},
        {"primitive with indefinite length", "0480616200"},
        {"a piece that is no string", "24800201010000"},
        {"length past the end", "3005020101"},
        {"five length bytes", "30850000000001"},
        {"empty", ""},
        {"deeper than any CMS", deep},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(ber::definiteForm(hex(c.input)), Asn1DecodingError) << c.name;
    }
}

// Elements are walked as they lie, so that they can be kept byte for byte.
TEST(BerElements, ElementsAreKeptAsTheyLie) {
    const Bytes encoding =
        hex("30800201013080050000000481020000"
            "0000");
    const ber::Element outer = ber::readElement(encoding.data(), encoding.size());
    EXPECT_TRUE(outer.indefinite);
    EXPECT_EQ(outer.size(), encoding.size());
    const auto inner = ber::elementsOf(outer);
    ASSERT_EQ(inner.size(), 3u);
    EXPECT_EQ(inner[0].bytes(), hex("020101"));
    EXPECT_EQ(inner[1].bytes(), hex("308005000000"));
    EXPECT_EQ(inner[2].bytes(), hex("04810200"
                                    "00"));
}

}  // namespace ber_test
