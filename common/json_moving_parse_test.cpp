#include "common/json_moving_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace json_moving_parse_test {

namespace {

using nlohmann::json;

TEST(JsonMovingParse, ReadsWhatJsonParseReads) {
    const char* const texts[] = {
        R"({"params":{"dataForSign":"00ff","attached":false},"sessionId":"A1"})",
        R"([1, -2, 3.5, 18446744073709551615, true, null, "x", [], {}, [[1], {"a": [2]}]])",
        R"({"a": 1, "a": {"b": [1, 2]}, "c": "\u041f\ud83d\ude00\n"})",
        R"("just a string")",
        R"(  42  )",
        R"({"deep": [{"k": [{"k": [{"k": "v"}]}]}], "after": [3, {"z": null}]})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseJsonMovingStrings(text), json::parse(text));
    }
}

TEST(JsonMovingParse, FailsAsJsonParseFails) {
    const char* const texts[] = {"", "{", R"({"a" 1})", "[1,]", "{} x", R"("\x")", "nul"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        std::string expected;
        try {
            const json parsed = json::parse(text);
            ADD_FAILURE() << "parsed as " << parsed.dump();
        } catch (const json::parse_error& error) {
            expected = error.what();
        }
        ASSERT_FALSE(expected.empty());
        try {
            const json parsed = parseJsonMovingStrings(text);
            ADD_FAILURE() << "parsed as " << parsed.dump();
        } catch (const json::parse_error& error) {
            EXPECT_EQ(error.what(), expected);
        }
    }
}

}  // namespace

}  // namespace json_moving_parse_test
