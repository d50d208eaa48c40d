#include "common/text_escape.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace text_escape_test {

namespace {

TEST(TextEscape, EscapesTheEightCharactersOnly) {
    EXPECT_EQ(utils::escapeString("a\\b/c\"d\ne\tf\bg\fh\ri"),
              "a\\\\b\\/c\\\"d\\ne\\tf\\bg\\fh\\ri");
    // Other control characters, NUL and bytes above 0x7F pass unchanged.
    const std::string untouched("\x01\x1f\x7f\0\xc3\xa9 {}:", 10);
    EXPECT_EQ(utils::escapeString(untouched), untouched);
    EXPECT_EQ(utils::escapeString(""), "");
}

TEST(TextEscape, JsonTextStaysOnOneLine) {
    const std::string json = "{\"path\":\"C:\\\\a/b\",\"text\":\"line1\\nline2\"}";
    const std::string escaped = utils::escapeString(json);
    EXPECT_EQ(escaped.find('\n'), std::string::npos);
    EXPECT_EQ(utils::unescapeString(escaped), json);
}

TEST(TextEscape, UnescapeLeavesUnknownEscapesAndALoneBackslash) {
    EXPECT_EQ(utils::unescapeString("\\u0041x"), "\\u0041x");
    EXPECT_EQ(utils::unescapeString("end\\"), "end\\");
    EXPECT_EQ(utils::unescapeString("\\q\\n"), "\\q\n");
    // Pairs are consumed left to right: "\\\\n" is a backslash, then "n".
    EXPECT_EQ(utils::unescapeString("\\\\n"), "\\n");
    EXPECT_EQ(utils::unescapeString(nullptr, 0), "");
}

TEST(TextEscape, RoundTripsAnyBytes) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        const Bytes data = testsupport::randomBytes(64 + seed, seed);
        const std::string text(data.begin(), data.end());
        EXPECT_EQ(utils::unescapeString(utils::escapeString(text)), text) << seed;
    }
    std::string every;
    for (int c = 0; c < 256; ++c) {
        every += static_cast<char>(c);
    }
    EXPECT_EQ(utils::unescapeString(utils::escapeString(every)), every);
}

}  // namespace

}  // namespace text_escape_test
