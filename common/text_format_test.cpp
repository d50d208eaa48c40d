#include "common/text_format.h"

#include <gtest/gtest.h>

namespace text_format_test {

namespace {

struct FormatCase {
    const char* text;
    const char* arg1;
    const char* arg2;
    const char* arg3;
    const char* expected;
};

TEST(FormatTest, FillsPlaceholdersPassByPass) {
    const FormatCase cases[] = {
        {"Allowed length of %1 from %2 to %3", "PIN", "4", "8",
         "Allowed length of PIN from 4 to 8"},
        {"\"%1\" and \"%1\"", "x", nullptr, nullptr, "\"x\" and \"x\""},
        {"%1 then %2", "a %2", "b", nullptr, "a b then b"},
        {"%1 and %2", nullptr, "b", nullptr, "%1 and b"},
        {"", "a", "b", "c", ""},
        {"no placeholders", "a", nullptr, nullptr, "no placeholders"},
        {"%1", "%1%1", nullptr, nullptr, "%1%1"},
        {"100%", "a", nullptr, nullptr, "100%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::format(c.text, c.arg1, c.arg2, c.arg3), c.expected) << c.text;
    }
}

TEST(ReplaceFirstTest, ReplacesOnlyTheLeftmostOccurrence) {
    std::string text = "a-b-c";
    EXPECT_TRUE(utils::replaceFirst(&text, "-", "+"));
    EXPECT_EQ(text, "a+b-c");

    std::string untouched = "abc";
    EXPECT_FALSE(utils::replaceFirst(&untouched, "x", "y"));
    EXPECT_FALSE(utils::replaceFirst(&untouched, "", "y"));
    EXPECT_FALSE(utils::replaceFirst(&untouched, nullptr, "y"));
    EXPECT_FALSE(utils::replaceFirst(&untouched, "a", nullptr));
    EXPECT_FALSE(utils::replaceFirst(nullptr, "a", "b"));
    EXPECT_EQ(untouched, "abc");

    std::string empty;
    EXPECT_FALSE(utils::replaceFirst(&empty, "a", "b"));
}

}  // namespace

}  // namespace text_format_test
