#include "host/dispatcher/large_params.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

TEST(CutParams, CutsOnlyUnescapedTextsOfTheKeysInTopLevelParams) {
    const std::vector<std::string_view> keys{"archive", "sign"};
    const struct Case {
        const char* body;
        const char* rest;  // "" when nothing is cut
        std::map<std::string, std::string, std::less<>> values;
    } cases[] = {
        {R"({"params":{"archive":"0a0b","sign":"ff"}})",
         R"({"params":{"archive":"","sign":""}})",
         {{"archive", "0a0b"}, {"sign", "ff"}}},
        {R"( { "sessionId" : "s\"1", "params" : { "n" : [1, {"archive":"x"}], "archive" : "AB" } } )",
         R"( { "sessionId" : "s\"1", "params" : { "n" : [1, {"archive":"x"}], "archive" : "" } } )",
         {{"archive", "AB"}}},
        // Escaped texts, other types and keys outside "params" stay.
        {R"({"params":{"archive":"a\u0030","sign":12}})", "", {}},
        {R"({"archive":"00","params":{}})", "", {}},
        {R"({"params":{"archive":"00"},"params":{}})", "", {}},
        {R"({"params":{"archive":"00")", "", {}},
        {R"(["params"])", "", {}},
        {R"({"params":{"archive":"AB\)", "", {}},
        {R"({"params":{"sign":"x\\","n":"\"\\\"","archive":"AB"}})",
         R"({"params":{"sign":"x\\","n":"\"\\\"","archive":""}})",
         {{"archive", "AB"}}},
        {R"({"params":{"archive":"00","archive":"11"}})",
         R"({"params":{"archive":"","archive":""}})",
         {{"archive", "11"}}},
    };
    for (const Case& c : cases) {
        const CutBody cut = cutParams(c.body, keys);
        EXPECT_EQ(cut.rest, c.rest) << c.body;
        std::map<std::string, std::string, std::less<>> values;
        for (const auto& [key, value] : cut.values) {
            values[key] = std::string(value);
        }
        EXPECT_EQ(values, c.values) << c.body;
        if (!cut.rest.empty()) {
            EXPECT_TRUE(nlohmann::json::accept(cut.rest)) << cut.rest;
        }
    }
}

}  // namespace
