#include "common/code_pages.h"

#include <gtest/gtest.h>

#include <string>

namespace code_pages_test {

namespace {

std::string bytes(std::initializer_list<unsigned> values) {
    std::string text;
    for (const unsigned value : values) {
        text += static_cast<char>(value);
    }
    return text;
}

std::string utf8(const char8_t* text) {
    return reinterpret_cast<const char*>(text);
}

TEST(CodePageTest, Cp1251RoundTripsEveryByte) {
    std::string all;
    for (unsigned byte = 0; byte < 256; ++byte) {
        all += static_cast<char>(byte);
    }
    const std::u16string wide = utils::cp1251ToUtf16(all);
    ASSERT_EQ(wide.size(), 256u);
    EXPECT_EQ(utils::utf16ToCp1251(wide), all);
    const std::string text = utils::cp1251ToUtf8(all);
    EXPECT_TRUE(utils::isUtf8(text));
    EXPECT_EQ(utils::utf8ToCp1251(text), all);
}

TEST(CodePageTest, Cp1251FollowsWindows1251) {
    const std::pair<unsigned, char16_t> images[] = {
        {0x00, 0x0000}, {0x41, 0x0041}, {0x7F, 0x007F}, {0x80, 0x0402}, {0x88, 0x20AC},
        {0x98, 0x0098}, {0x99, 0x2122}, {0xA0, 0x00A0}, {0xA5, 0x0490}, {0xA8, 0x0401},
        {0xB8, 0x0451}, {0xB9, 0x2116}, {0xBF, 0x0457}, {0xC0, 0x0410}, {0xFF, 0x044F},
    };
    for (const auto& [byte, unit] : images) {
        EXPECT_EQ(utils::cp1251ToUtf16(bytes({byte})), std::u16string(1, unit)) << byte;
    }
    EXPECT_EQ(utils::utf16ToCp1251(u"Ё€x✓"), bytes({0xA8, 0x88, 0x78, '?'}));
    EXPECT_EQ(utils::utf16ToCp1251(u"\u0098\u00FF\u0100"), bytes({0x98, '?', '?'}));
    EXPECT_EQ(utils::cp1251ToUtf8(bytes({0x98})), bytes({0xC2, 0x98}));
}

TEST(CodePageTest, CyrillicTextBetweenCp1251AndUtf8) {
    const std::string text = utf8(u8"Съешь ещё этих мягких французских булок, № 5 — ЁЖ");
    const std::string cp1251 =
        bytes({0xD1, 0xFA, 0xE5, 0xF8, 0xFC, ' ',  0xE5, 0xF9, 0xB8, ' ',  0xFD, 0xF2, 0xE8,
               0xF5, ' ',  0xEC, 0xFF, 0xE3, 0xEA, 0xE8, 0xF5, ' ',  0xF4, 0xF0, 0xE0, 0xED,
               0xF6, 0xF3, 0xE7, 0xF1, 0xEA, 0xE8, 0xF5, ' ',  0xE1, 0xF3, 0xEB, 0xEE, 0xEA,
               ',',  ' ',  0xB9, ' ',  '5',  ' ',  0x97, ' ',  0xA8, 0xC6});
    EXPECT_EQ(utils::utf8ToCp1251(text), cp1251);
    EXPECT_EQ(utils::cp1251ToUtf8(cp1251), text);
    // A character that cp1251 lacks, outside the BMP: one "?" per UTF-16 unit.
    EXPECT_EQ(utils::utf8ToCp1251(utf8(u8"я😀")), bytes({0xFF, '?', '?'}));
}

TEST(CodePageTest, Utf16ToUtf8PairsSurrogates) {
    const std::pair<std::u16string, std::string> cases[] = {
        {u"A", "A"},
        {u"\u00E9", bytes({0xC3, 0xA9})},
        {u"\u20AC", bytes({0xE2, 0x82, 0xAC})},
        {u"\uFFFF", bytes({0xEF, 0xBF, 0xBF})},
        {u"\U0001F600", bytes({0xF0, 0x9F, 0x98, 0x80})},
        {u"\U0010FFFF", bytes({0xF4, 0x8F, 0xBF, 0xBF})},
        {std::u16string(1, 0xD800), bytes({0xEF, 0xBF, 0xBD})},
        {std::u16string(1, 0xDC00), bytes({0xEF, 0xBF, 0xBD})},
        {std::u16string{0xD83D, u'A'}, bytes({0xEF, 0xBF, 0xBD, 'A'})},
        {std::u16string{0xDE00, 0xD83D}, bytes({0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD})},
        {std::u16string(1, u'\0'), std::string(1, '\0')},
    };
    for (const auto& [wide, expected] : cases) {
        EXPECT_EQ(utils::utf16ToUtf8(wide), expected);
    }
}

TEST(CodePageTest, Utf8ToUtf16ReplacesEachIllFormedPart) {
    constexpr char16_t R = 0xFFFD;
    const std::pair<std::string, std::u16string> cases[] = {
        {bytes({0xF0, 0x9F, 0x98, 0x80}), u"\U0001F600"},
        {bytes({0xD0, 0x90, 'x'}), u"Аx"},
        {bytes({0x80}), {R}},
        {bytes({0xFF, 'a'}), {R, u'a'}},
        {bytes({0xD0}), {R}},
        {bytes({0xD0, 'A'}), {R, u'A'}},  // the next byte is not swallowed
        {bytes({0xC0, 0x80}), {R, R}},    // overlong NUL
        {bytes({0xE0, 0x80, 0x80}), {R, R, R}},
        {bytes({0xE2, 0x82}), {R}},  // cut off
        {bytes({0xE2, 0x82, 'A'}), {R, u'A'}},
        {bytes({0xED, 0xA0, 0x80}), {R, R, R}},  // encoded surrogate
        {bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}), {R, R, R, R, R, R}},
        {bytes({0xF4, 0x90, 0x80, 0x80}), {R, R, R, R}},  // above U+10FFFF
        {bytes({0xF0, 0x9F, 0x98}), {R}},
        {bytes({0xF5, 0x80}), {R, R}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(utils::utf8ToUtf16(text), expected);
    }
}

TEST(CodePageTest, EveryCodePointRoundTripsThroughUtf8) {
    std::u16string all;
    for (char32_t codePoint = 0; codePoint <= 0x10FFFF; ++codePoint) {
        if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
            continue;
        }
        if (codePoint < 0x10000) {
            all += static_cast<char16_t>(codePoint);
        } else {
            all += static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10));
            all += static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
        }
    }
    const std::string text = utils::utf16ToUtf8(all);
    EXPECT_EQ(text.size(), 0x80u * 1 + 0x780u * 2 + (0xF800u - 0x800u) * 3 + 0x100000u * 4);
    EXPECT_TRUE(utils::isUtf8(text));
    EXPECT_EQ(utils::utf8ToUtf16(text), all);
}

TEST(CodePageTest, IsUtf8AcceptsOnlyWellFormedSequences) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"abc", true},
        {std::string("a\0b", 3), true},
        {bytes({0xD0, 0x90}), true},
        {bytes({0xE2, 0x84, 0x96}), true},  // №
        {bytes({0xE2, 0x82, 0xAC}), true},  // €
        {bytes({0xED, 0x9F, 0xBF}), true},  // U+D7FF
        {bytes({0xEE, 0x80, 0x80}), true},  // U+E000
        {bytes({0xF0, 0x9F, 0x98, 0x80}), true},
        {bytes({0xF4, 0x8F, 0xBF, 0xBF}), true},
        {bytes({0x61, 0x62, 0x63, 0xD0}), false},
        {bytes({0x80}), false},
        {bytes({0xD0, 0x41}), false},
        {bytes({0xC0, 0x80}), false},
        {bytes({0xC1, 0xBF}), false},
        {bytes({0xE0, 0x9F, 0xBF}), false},
        {bytes({0xED, 0xA0, 0x80}), false},
        {bytes({0xE2, 0x82}), false},
        {bytes({0xF0, 0x8F, 0xBF, 0xBF}), false},
        {bytes({0xF4, 0x90, 0x80, 0x80}), false},
        {bytes({0xF5, 0x80, 0x80, 0x80}), false},
        {bytes({0xFF}), false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(utils::isUtf8(text), expected) << utils::utf8ToUtf16(text).size();
        EXPECT_EQ(utils::isUtf8(Bytes(text.begin(), text.end())), expected);
    }
}

TEST(CodePageTest, Utf16BigEndianBytes) {
    EXPECT_EQ(utils::utf16ToBigEndian(u"1\u042F"), (Bytes{0x00, 0x31, 0x04, 0x2F}));
    EXPECT_TRUE(utils::utf16ToBigEndian(u"").empty());
    const Bytes odd{0x04, 0x2F, 0x00, 0x31, 0x20};
    EXPECT_EQ(utils::utf16FromBigEndian(odd.data(), odd.size()), u"\u042F1");
    EXPECT_TRUE(utils::utf16FromBigEndian(nullptr, 0).empty());
}

TEST(CodePageTest, CyrillicLettersAndTheTest) {
    EXPECT_EQ(utils::cyrillicLetters,
              utils::utf8ToCp1251(utf8(u8"АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"
                                       u8"абвгдеёжзийклмнопрстуфхцчшщъыьэюя")));
    for (unsigned byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        EXPECT_EQ(utils::containsCyrillic(std::string_view(&c, 1)),
                  utils::cyrillicLetters.find(c) != std::string::npos)
            << byte;
    }
    EXPECT_FALSE(utils::containsCyrillic("Latin only, 123"));
    EXPECT_FALSE(utils::containsCyrillic(bytes({0x80, 0xB9, 0xAA})));  // Ђ № Є
    EXPECT_TRUE(utils::containsCyrillic(bytes({'a', 'b', 0xB8})));
    EXPECT_FALSE(utils::containsCyrillic(""));
}

}  // namespace

}  // namespace code_pages_test
