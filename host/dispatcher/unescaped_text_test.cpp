#include "host/dispatcher/unescaped_text.h"

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "tests/support/escaped_saves.h"
#include "tests/support/mapped_text.h"
#include "tests/support/test_support.h"

namespace unescaped_text_test {

namespace {

namespace fs = std::filesystem;

// The text as the parser reads it whole; its error's text when it refuses.
std::string parsedWhole(std::string_view text, std::string& error) {
    try {
        return nlohmann::json::parse("\"" + std::string(text) + "\"").get<std::string>();
    } catch (const nlohmann::json::parse_error& e) {
        error = e.what();
        return {};
    }
}

std::string unescaped(std::string_view text, std::size_t pieceBytes, std::string& error) {
    std::string out;
    try {
        unescapeJsonText(
            text, [&](std::string_view piece) { out.append(piece); }, false, pieceBytes);
    } catch (const nlohmann::json::parse_error& e) {
        error = e.what();
        return {};
    }
    return out;
}

// What the parser said went wrong, without where it was reading.
std::string causeOf(const std::string& error) {
    const auto from = error.find(" - ");
    return error.substr(from, error.find("; last read") - from);
}

// Read in pieces of every size from one character to beyond the longest
// escape group, every escape, surrogate pair and UTF-8 character falls
// across a piece's end somewhere, and the text still reads as the parser
// reads it whole; a text the parser refuses is refused, for the same cause.
TEST(UnescapeJsonText, ReadsAsTheParserReadsTheWholeTextWhereverAPieceEnds) {
    const std::string texts[] = {
        "",
        "QUJD\\/+==",
        "QUJD\\u002B\\/\\u002b\\u002F==",
        R"(a\"b\\c\/d\be\ff\ng\rh\ti)",
        "\\uD83D\\uDE00x\\ud83d\\ude00",
        "\xD0\xAF\xE2\x82\xAC\xF0\x9F\x98\x80\\u044F",
        "\\\\\\\\u0041",
        // Refused: the parser's errors.
        "ab\\uD83D",
        "ab\\uD83Dcd",
        "ab\\uDE00cd",
        "ab\\uD83D\\u0041",
        "ab\\xcd",
        "ab\\u12G4cd",
        "ab\x01qr",
        "ab\xD0",
        "ab\xD0(qr",
        "ab\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80qr",
    };
    for (const std::string& text : texts) {
        std::string wholeError;
        const std::string whole = parsedWhole(text, wholeError);
        for (std::size_t pieceBytes = 1; pieceBytes <= 16; ++pieceBytes) {
            SCOPED_TRACE(testing::PrintToString(text) + " in pieces of " +
                         std::to_string(pieceBytes));
            std::string error;
            const std::string read = unescaped(text, pieceBytes, error);
            EXPECT_EQ(read, whole);
            EXPECT_EQ(error.empty(), wholeError.empty()) << error;
            if (!error.empty() && !wholeError.empty()) {
                EXPECT_EQ(causeOf(error), causeOf(wholeError));
            }
        }
        // In one piece the error is the parser's, word for word.
        std::string error;
        (void)unescaped(text, kUnescapePieceBytes, error);
        EXPECT_EQ(error, wholeError);
    }
}

// A save's data as servers' encoders write it, unescaped into a file of the
// given folder that has no name there, read from its mapping, and gone with
// its holder; the bytes are told before they are written, and a refusal
// stops the writing and leaves nothing behind.
TEST(UnescapedTextFile, HoldsTheUnescapedTextInAnUnnamedFileThatGoesWithIt) {
    testsupport::TemporaryFolder folder;
    const Bytes data = testsupport::randomBytes(3 * kUnescapePieceBytes + 5, 7);
    const std::string base64 = utils::base64Encode(data);
    using testsupport::JsonEncoder;
    const std::string escaped =
        writtenBy(JsonEncoder::kDotNet, writtenBy(JsonEncoder::kPhp, base64));
    // The body as the module hands over a spooled one, whose pages the
    // reading gives back.
    const testsupport::MappedText body(escaped);
    const std::string_view text = body.view();
    {
        uint64_t told = 0;
        const UnescapedTextFile file(text, folder.path(), true,
                                     [&](uint64_t bytes) { told += bytes; });
        EXPECT_EQ(file.text(), base64);
        EXPECT_EQ(told, base64.size());
        EXPECT_TRUE(fs::is_empty(folder.path()));
        EXPECT_EQ(testsupport::mappedFilesUnder(folder.path()).size(), 1u);
    }
    EXPECT_EQ(testsupport::mappedFilesUnder(folder.path()).size(), 0u);

    uint64_t told = 0;
    const auto refuseSecond = [&](uint64_t bytes) {
        if (told != 0) {
            throw std::runtime_error("refused");
        }
        told += bytes;
    };
    EXPECT_THROW(UnescapedTextFile(text, folder.path(), false, refuseSecond), std::runtime_error);
    EXPECT_THROW(UnescapedTextFile("QU\\uD800", folder.path(), false, [](uint64_t) {}),
                 nlohmann::json::parse_error);
    EXPECT_THROW(UnescapedTextFile("QU", (fs::path(folder.path()) / "none").string(), false,
                                   [](uint64_t) {}),
                 std::system_error);
    const UnescapedTextFile empty("", folder.path(), false, [](uint64_t) {});
    EXPECT_EQ(empty.text(), "");
    EXPECT_TRUE(fs::is_empty(folder.path()));
    EXPECT_EQ(testsupport::mappedFilesUnder(folder.path()).size(), 0u);
}

}  // namespace

}  // namespace unescaped_text_test
