#include "common/text_utils.h"

#include <gtest/gtest.h>

#include <regex>

namespace text_utils_test {

namespace {

using Parts = std::vector<std::string>;

TEST(TrimTest, RemovesControlBytesAndBlanksButKeepsNul) {
    EXPECT_EQ(utils::trim(" \t\r\n x y \x01\x20"), "x y");
    EXPECT_EQ(utils::trim(std::string("\0a\0", 3)), std::string("\0a\0", 3));
    EXPECT_EQ(utils::trim("   "), "");
    EXPECT_EQ(utils::trim(""), "");
}

TEST(SplitTest, DropsBlankPartsAndHonoursFlags) {
    const std::string text = " a, ,b,a,";
    EXPECT_EQ(utils::split(text, ',', true, true), (Parts{"a", "b"}));
    EXPECT_EQ(utils::split(text, ',', false, true), (Parts{" a", "b", "a"}));
    EXPECT_EQ(utils::split(text, ',', false, false), (Parts{" a", "b", "a"}));
    EXPECT_EQ(utils::split(text, ',', true, false), (Parts{"a", "b", "a"}));
    EXPECT_EQ(utils::split("", ',', true, true), Parts{});
    EXPECT_EQ(utils::split(",,,", ',', true, true), Parts{});
    EXPECT_EQ(utils::split("a\\b\\c.txt", '\\', false, false), (Parts{"a", "b", "c.txt"}));
}

TEST(ParseKeyValueLinesTest, LaterKeyWinsAndLinesWithoutDelimiterAreSkipped) {
    const auto map = utils::parseKeyValueLines("a=1\nb\n\na=2=3", '=', false);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("a"), "2=3");

    const auto raw = utils::parseKeyValueLines("k = v \r\nx=y", '=', false);
    EXPECT_EQ(raw.at("k "), " v \r");
    const auto trimmed = utils::parseKeyValueLines("k = v \r\nx=y", '=', true);
    EXPECT_EQ(trimmed.at("k"), "v");
    EXPECT_EQ(trimmed.at("x"), "y");
}

TEST(AffixTest, EmptyAlwaysMatchesLongerNever) {
    EXPECT_TRUE(utils::startsWith("abc", ""));
    EXPECT_TRUE(utils::startsWith("abc", "ab"));
    EXPECT_FALSE(utils::startsWith("abc", "abcd"));
    EXPECT_FALSE(utils::startsWith("abc", "b"));
    EXPECT_TRUE(utils::endsWith("abc", ""));
    EXPECT_TRUE(utils::endsWith("abc", "bc"));
    EXPECT_FALSE(utils::endsWith("abc", "zabc"));
    EXPECT_FALSE(utils::endsWith("abc", "b"));
}

TEST(CaseTest, OnlyAsciiLettersChange) {
    EXPECT_EQ(utils::toUpper("aZ1-ж"), "AZ1-ж");
    EXPECT_EQ(utils::toLower("AbC-Ж"), "abc-Ж");
}

TEST(BoolTextTest, OnlyTrueInAnyCase) {
    const std::pair<const char*, bool> cases[] = {
        {" TRUE\t", true}, {"true", true}, {"True", true},   {"1", false},
        {"yes", false},    {"", false},    {"truee", false}, {"false", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(utils::toBool(text), expected) << text;
    }
    EXPECT_STREQ(utils::boolToString(true), "true");
    EXPECT_STREQ(utils::boolToString(false), "false");
}

TEST(PadLeftTest, PadsWithZerosUpToWidth) {
    EXPECT_EQ(utils::padLeft("12A", 8), "0000012A");
    EXPECT_EQ(utils::padLeft("12345", 3), "12345");
    EXPECT_EQ(utils::padLeft("", 2), "00");
}

TEST(ByteHelpersTest, TrimSwapWipe) {
    EXPECT_EQ(utils::trimLeadingZeros(Bytes{0, 0}), Bytes{});
    EXPECT_EQ(utils::trimLeadingZeros(Bytes{0, 1, 0}), (Bytes{1, 0}));

    Bytes odd{1, 2, 3};
    utils::swapBytePairs(odd.data(), odd.size());
    EXPECT_EQ(odd, (Bytes{2, 1, 3}));

    Bytes secret{1, 2, 3};
    const uint8_t* storage = secret.data();
    utils::wipe(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(storage[0] | storage[1] | storage[2], 0);

    EXPECT_EQ(utils::bytesToString(Bytes{'a', 0, 'b'}), std::string("a\0b", 3));
    const uint16_t units[] = {0x41, 0x416};
    EXPECT_EQ(utils::unitsToU16String(units, units + 2), u"AЖ");
}

TEST(SystemTextTest, TimeStampAndUserName) {
    EXPECT_TRUE(std::regex_match(utils::currentTimeString("%Y/%m/%d %T"),
                                 std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})")));
    EXPECT_FALSE(utils::currentUserName().empty());
}

}  // namespace

}  // namespace text_utils_test
