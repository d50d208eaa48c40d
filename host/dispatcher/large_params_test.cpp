#include "host/dispatcher/large_params.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/request_limits.h"
#include "host/dispatcher/read_breaks.h"
#include "host/dispatcher/scheduler_work_costs.h"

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

// Any text of the large size is cut, whatever its key, in one pass that
// leaves to the parser every text it must read itself: escapes, control
// characters and bytes outside ASCII, wherever they fall in a 16-byte step.
TEST(CutParams, CutsLargeTextsOfAnyKeyThatJsonReadsUnchanged) {
    const std::string large(40, 'A');
    const auto body = [&](const std::string& value, const std::string& after = "") {
        return R"({"params":{"data":")" + value + R"(")" + after + "}}";
    };
    const struct Case {
        std::string body;
        bool cut;
    } cases[] = {
        {body(large), true},
        {body(large.substr(0, 39)), false},  // below the size
        {body(large + "\\" + large), false},
        {body(large.substr(0, 15) + "\"" + large), false},
        {body(large.substr(0, 16) + "\t" + large), false},
        {body(large + "\x01" + large), false},
        {body(large.substr(0, 17) + "\xd0\xaf" + large), false},
        {body(large, R"(,"data":5)"), false},  // a later value of the key wins
        {body(large, R"(,"d\u0061ta":5)"), false},
        {body(large, R"(,"other":5)"), true},
    };
    for (const Case& c : cases) {
        const CutBody cut = cutParams(c.body, {"archive"}, 40);
        EXPECT_EQ(cut.values.count("data"), c.cut ? 1u : 0u) << c.body;
        if (c.cut) {
            EXPECT_EQ(cut.values.at("data"), large) << c.body;
            EXPECT_TRUE(nlohmann::json::accept(cut.rest)) << cut.rest;
        }
    }
}

// The document's text is decoded in the pass that finds its end: the bytes
// come with the cut when the whole text is hex digits in pairs, and the text
// is cut all the same when it is not (its format may well be another).
TEST(CutParams, DecodesTheHexKeysTextOnTheWay) {
    std::string longHex;
    for (int i = 0; i < 5000; ++i) {
        longHex += "0123456789abcdefABCDEF"[i % 22];
    }
    const Bytes longBytes = utils::fromHex(longHex);
    const auto body = [](const std::string& value, const std::string& after = "") {
        return R"({"params":{"doc":")" + value + R"(")" + after + R"(,"n":"0a"}})";
    };
    const struct Case {
        std::string body;
        std::string cut;                // the text cut out of the body
        std::optional<Bytes> expected;  // the bytes decoded on the way
    } cases[] = {
        {body("00fF"), "00fF", Bytes{0x00, 0xff}},
        {body(longHex), longHex, longBytes},
        {body(""), "", Bytes{}},
        {body("ABC"), "ABC", std::nullopt},
        {body(longHex + "G" + longHex), longHex + "G" + longHex, std::nullopt},
        {body("QUJD+/=="), "QUJD+/==", std::nullopt},
        {body(longHex.substr(0, 31) + " " + longHex), longHex.substr(0, 31) + " " + longHex,
         std::nullopt},
        {body("00", R"(,"doc":"11")"), "11", Bytes{0x11}},
        {body("00", R"(,"doc":"x1")"), "x1", std::nullopt},
    };
    for (const Case& c : cases) {
        const CutBody cut = cutParams(c.body, {"doc"}, SIZE_MAX, false, "doc");
        ASSERT_EQ(cut.values.count("doc"), 1u) << c.body;
        EXPECT_EQ(cut.values.at("doc"), c.cut) << c.body;
        EXPECT_EQ(cut.hexBytes, c.expected) << c.body;
        EXPECT_EQ(cut.values.count("n"), 0u) << c.body;
    }
    // An escape ends the cut, and the bytes with it.
    const CutBody escaped = cutParams(body(longHex + "\n"), {"doc"}, SIZE_MAX, false, "doc");
    EXPECT_TRUE(escaped.values.empty());
    EXPECT_FALSE(escaped.hexBytes);
    // Without a hex key nothing is decoded.
    EXPECT_FALSE(cutParams(body("00"), {"doc"}).hexBytes);
}

// A scan told to break (a crypto run's, on the lane) pauses once per slice
// of what it passed, whether it decodes a text as hex, finds it is none half
// way, or only looks for its end; its cut is the one without breaks, and
// what a pause throws ends the scan.
TEST(CutParams, AScanWithBreaksPausesEverySliceAndCutsTheSame) {
    const std::string hex(1 << 20, 'a');
    const std::string text(1 << 20, 'x');
    const std::string body = R"({"params":{"doc":")" + hex + R"(","b":")" + text + R"(","doc2":")" +
                             hex + "G" + hex + R"("},"id":1})";
    const std::vector<std::string_view> keys{"doc", "doc2"};
    const CutBody plain = cutParams(body, keys, 256, false, "doc");
    for (const std::string_view hexKey : {"doc", "doc2"}) {
        SCOPED_TRACE(hexKey);
        constexpr size_t kSlice = 64 * 1024;
        ReadBreaks breaks(kSlice, [] {});
        const CutBody cut = cutParams(body, keys, 256, false, hexKey, {}, &breaks);
        EXPECT_EQ(cut.rest, plain.rest);
        EXPECT_EQ(cut.values, plain.values);
        EXPECT_EQ(cut.hexBytes.has_value(), hexKey == "doc");
        // Each text is passed once: no more pauses than the body has slices,
        // none fewer than its long texts.
        EXPECT_GE(breaks.pauses(), (3 * hex.size() + text.size()) / kSlice);
        EXPECT_LE(breaks.pauses(), body.size() / kSlice);
    }
    ReadBreaks throwing(64 * 1024, [] { throw std::runtime_error("gone"); });
    EXPECT_THROW(cutParams(body, keys, 256, false, "doc", {}, &throwing), std::runtime_error);
    EXPECT_EQ(throwing.pauses(), 1u);
    // What was read since the last pause is told as the read ends.
    size_t told = 0;
    ReadBreaks ending(
        1000, [] {}, [&told](size_t read) { told = read; });
    for (const size_t piece : {600, 600, 300}) {
        ending.passed(piece);
    }
    ending.end();
    EXPECT_EQ(ending.pauses(), 1u);
    EXPECT_EQ(told, 300u);
}

// A turn that began with a read leaves its hashing the rest of the slice's
// time, and ends with the read once less than a sixteenth is left.
TEST(CutParams, ATurnsHashingIsWhatItsReadLeft) {
    WorkCosts costs;
    const size_t slice = costs.sliceBytes();
    const size_t read = costs.readSliceBytes();
    EXPECT_EQ(costs.sliceBytesAfterRead(0), slice);
    EXPECT_EQ(costs.sliceBytesAfterRead(read / 2), slice / 2);
    EXPECT_EQ(costs.sliceBytesAfterRead(read / 16 * 15), slice / 16);
    EXPECT_EQ(costs.sliceBytesAfterRead(read / 16 * 15 + read / 32), 0u);
    EXPECT_EQ(costs.sliceBytesAfterRead(read), 0u);
}

// Every body is scanned, a page's too: nesting deeper than a request may is
// given up on (the parser refuses the body) instead of running the stack out.
// A save's data is cut however its server's encoder writes it, and marked
// for unescaping; keys are read as the parser reads them, so a key written
// with escapes is cut, or takes back an earlier cut, as its plain spelling.
TEST(CutParams, CutsTheEscapedKeysTextAsWrittenAndReadsKeysAsTheParserDoes) {
    const struct Case {
        const char* body;
        std::string_view escapedKey;
        const char* cut;  // nullptr: nothing cut
        bool escaped;
    } cases[] = {
        {R"({"params":{"data":"QU\/J\u002B"}})", "data", R"(QU\/J\u002B)", true},
        {R"({"params":{"data":"QU\/J\u002B"}})", "", nullptr, false},
        {R"({"params":{"sign":"QU\/J\u002B"}})", "data", nullptr, false},
        {R"({"params":{"d\u0061ta":"QU\/J\u002B"}})", "data", R"(QU\/J\u002B)", true},
        {R"({"p\u0061rams":{"data":"QUJDQUJD"}})", "data", "QUJDQUJD", false},
        {R"({"params":{"data":"QU\/J","d\u0061ta":"QUJDQUJD"}})", "data", "QUJDQUJD", false},
        {R"({"params":{"data":"QUJDQUJD","data":"QU\/J"}})", "data", R"(QU\/J)", true},
        {R"({"params":{"data":"QUJDQUJD","d\u0061ta":5}})", "data", nullptr, false},
        {R"({"params":{"data":"QUJDQUJD","d\u00ZZta":5}})", "data", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const CutBody cut = cutParams(c.body, {"archive"}, 4, false, {}, c.escapedKey);
        ASSERT_EQ(cut.values.count("data"), c.cut != nullptr ? 1u : 0u);
        if (c.cut == nullptr) {
            continue;
        }
        EXPECT_EQ(cut.values.at("data"), c.cut);
        EXPECT_EQ(cut.escaped.contains("data"), c.escaped);
        EXPECT_EQ(nlohmann::json::parse(cut.rest)["params"]["data"], "");
    }
}

TEST(CutParams, DeepNestingEndsTheScanWithoutACut) {
    const std::string large(40, 'A');
    for (const size_t levels : {size_t{8}, size_t{10'000'000}}) {
        const std::string body = R"({"params":{"n":)" + std::string(levels, '[') +
                                 std::string(levels, ']') + R"(,"data":")" + large + R"("}})";
        const CutBody cut = cutParams(body, {"archive"}, 40);
        EXPECT_EQ(cut.values.count("data"), levels < limits::kMaxJsonDepth ? 1u : 0u) << levels;
    }
}

}  // namespace
