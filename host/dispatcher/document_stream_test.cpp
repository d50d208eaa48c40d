#include "host/dispatcher/document_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "host/testing/scheduler_test_support.h"
#include "tests/support/gost94_digest.h"
#include "tests/support/streamed_body.h"

namespace document_stream_test {

namespace {

Bytes documentOf(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 131 + i / 7);
    }
    return bytes;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The library's answer for a caller whose one session is "s".
bool sessionS(std::string_view sessionId) {
    return sessionId == "s";
}

std::string signBody(const std::string& text) {
    return R"({"sessionId":"s","params":{"attached":false,"dataForSign":")" + text + R"("}})";
}

}  // namespace

// The document's text is left out of the kept body wherever the pieces cut
// it (a digit pair split included), and its bytes and digest are the
// document's.
TEST(DocumentStream, TheDocumentIsLeftOutDecodedAndHashedWhateverThePieces) {
    const Bytes document = documentOf(300'000);
    for (const bool lowerCase : {false, true}) {
        const std::string text = lowerCase ? lower(utils::toHex(document)) : utils::toHex(document);
        const std::string body = signBody(text);
        for (const size_t pieceSize : {size_t{16384}, size_t{4097}, size_t{333}}) {
            DocumentStream stream(body.size(), sessionS);
            const std::string kept = testsupport::keptOfStreamedBody(stream, body, pieceSize);
            ASSERT_TRUE(kept == signBody("")) << pieceSize;
            ASSERT_TRUE(stream.leftOutAt()) << pieceSize;
            EXPECT_EQ(*stream.leftOutAt(), kept.find(R"(""})") + 1);
            EXPECT_TRUE(stream.leftOutText() == text);
            EXPECT_EQ(stream.digest(), testsupport::gost94CryptoPro(document)) << pieceSize;
            EXPECT_EQ(stream.takeBytes(), document) << pieceSize;
        }
    }
}

// Whatever the stream cannot read as hex of one letter case goes on as it
// was sent, byte for byte, and nothing is left out.
TEST(DocumentStream, TextsItCannotReadReachTheServerAsSent) {
    const std::string hex = utils::toHex(documentOf(100'000));
    const std::string mixedCase = hex.substr(0, 50'000) + lower(hex.substr(50'000));
    const std::string body = signBody(hex);
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"letters of both cases", signBody(mixedCase)},
        {"a character that is no digit", signBody(hex.substr(0, 150'001) + "g" + hex)},
        {"an escape", signBody(hex.substr(0, 120'000) + "\\n" + hex)},
        {"an odd count of digits", signBody(hex + "A")},
        {"a body that breaks off in the text", body.substr(0, 190'001)},
        {"a small document", signBody("00FF")},
        {"a document outside params",
         R"({"dataForSign":")" + hex + R"(","params":{"attached":false}})"},
        {"a document deeper in params", R"({"params":{"x":{"dataForSign":")" + hex + R"("}}})"},
        {"no object", "[\"" + hex + "\"]"},
    };
    for (const auto& c : cases) {
        for (const size_t pieceSize : {size_t{16384}, size_t{1001}}) {
            DocumentStream stream(c.body.size(), sessionS);
            EXPECT_TRUE(testsupport::keptOfStreamedBody(stream, c.body, pieceSize) == c.body)
                << c.name << " " << pieceSize;
            EXPECT_FALSE(stream.leftOutAt()) << c.name;
        }
    }
}

// A stream given up while its text still arrives ends its hash at once.
TEST(DocumentStream, AStreamEndedHalfWayStopsItsHash) {
    const std::string body = signBody(utils::toHex(documentOf(1'000'000)));
    DocumentStream stream(body.size(), sessionS);
    stream.feed(std::string_view(body).substr(0, 500'000), false);
    EXPECT_FALSE(stream.leftOutAt());
    EXPECT_THROW(stream.digest(), std::logic_error);
}

// The document is kept only when the last top-level "sessionId" before it,
// read as sent, names the caller's session; the library is asked once, and
// not at all without such an id. Any other body goes on as it was sent.
TEST(DocumentStream, OnlyTheCallersSessionHasItsDocumentKept) {
    const std::string hex = utils::toHex(documentOf(200'000));
    const std::string params = R"("params":{"dataForSign":")" + hex + R"("})";
    const struct {
        const char* name;
        std::string body;
        const char* asked;  // the id the library is asked about, if any
        bool kept;
    } cases[] = {
        {"the caller's session", "{\"sessionId\":\"s\"," + params + "}", "s", true},
        {"a session it does not know", "{\"sessionId\":\"x\"," + params + "}", "x", false},
        {"a later id in the head", R"({"sessionId":"s","sessionId":"x",)" + params + "}", "x",
         false},
        {"the caller's id last", R"({"sessionId":"x","sessionId":"s",)" + params + "}", "s", true},
        {"the id after the document", "{" + params + R"(,"sessionId":"s"})", nullptr, false},
        {"an escaped id", R"({"sessionId":"\u0073",)" + params + "}", nullptr, false},
        {"an id that is no text", R"({"sessionId":1,)" + params + "}", nullptr, false},
        {"a later id that is no text", R"({"sessionId":"s","sessionId":1,)" + params + "}", nullptr,
         false},
        {"an id inside params", R"({"params":{"sessionId":"s","dataForSign":")" + hex + R"("}})",
         nullptr, false},
        {"an overlong id", "{\"sessionId\":\"" + std::string(300, 's') + "\"," + params + "}",
         nullptr, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        DocumentStream stream(c.body.size(), [&asked](std::string_view id) {
            asked.emplace_back(id);
            return sessionS(id);
        });
        const std::string kept = testsupport::keptOfStreamedBody(stream, c.body, 4096);
        EXPECT_EQ(kept == c.body, !c.kept) << c.name;
        EXPECT_EQ(stream.leftOutAt().has_value(), c.kept) << c.name;
        EXPECT_EQ(asked, c.asked != nullptr ? std::vector<std::string>{c.asked}
                                            : std::vector<std::string>{})
            << c.name;
    }
}

// On the host's lane the kept document is counted with the memory of the
// requests under way for as long as the stream lives, and its digest is the
// whole's; a document that would not fit is not kept at all.
TEST(DocumentStream, AKeptDocumentIsCountedAndOneThatDoesNotFitPassesOn) {
    constexpr size_t kMiB = 1024 * 1024;
    const Bytes document = documentOf(5 * kMiB);
    const std::string body = signBody(utils::toHex(document));
    for (const size_t bound : {64 * kMiB, 8 * kMiB}) {
        RequestScheduler::Limits limits;
        limits.bytesInFlight = bound;
        RequestScheduler scheduler(limits);
        const bool fits = body.size() / 2 <= bound - bound / 8;
        {
            DocumentStream stream(body.size(), sessionS, DocumentLane{&scheduler, "bank.ru"});
            const std::string kept = testsupport::keptOfStreamedBody(stream, body, 65536);
            EXPECT_EQ(kept == body, !fits) << bound;
            EXPECT_EQ(scheduler.counts().bytesHeld, fits ? body.size() / 2 : 0) << bound;
            if (fits) {
                EXPECT_EQ(stream.digest(), testsupport::gost94CryptoPro(document));
                EXPECT_EQ(stream.takeBytes(), document);
            }
        }
        // A slice under way when the stream went keeps the document until
        // it ends, on the lane's thread.
        EXPECT_TRUE(schedulertest::waitForCounts(
            scheduler,
            [](const RequestScheduler::Counts& counts) { return counts.bytesHeld == 0; }))
            << bound;
    }
}

// A stream that keeps nothing (a ping's) leaves out any text of digits,
// whatever their letter cases, their count or the session, and holds none
// of it. Where it gives up, the body reaches the server as sent but for the
// digits already left out, which come back as as many zeros.
TEST(DocumentStream, AStreamThatKeepsNothingLeavesTheTextOutUnread) {
    const std::string hex = utils::toHex(documentOf(100'000));
    const std::string mixedCase = hex.substr(0, 50'000) + lower(hex.substr(50'000)) + "A";
    const std::string noSession = R"({"params":{"dataForSign":")" + mixedCase + R"("}})";
    for (const std::string& body : {signBody(hex), noSession}) {
        for (const size_t pieceSize : {size_t{16384}, size_t{333}}) {
            DocumentStream stream(body.size(), nullptr, {}, DocumentStream::Keeping::kNothing);
            const std::string kept = testsupport::keptOfStreamedBody(stream, body, pieceSize);
            EXPECT_TRUE(kept == body.substr(0, body.find("dataForSign") + 14) + R"("}})")
                << pieceSize;
            EXPECT_TRUE(stream.keepsNothing());
            EXPECT_TRUE(stream.leftOutAt());
        }
    }

    const std::string body = signBody(hex);
    const struct {
        const char* name;
        std::string body;
    } givenUp[] = {
        {"a character that is no digit", signBody(hex.substr(0, 150'001) + "g" + hex)},
        {"an escape", signBody(hex.substr(0, 120'000) + "\\n" + hex)},
        {"an escaped backslash", signBody(hex + "\\\\" + hex)},
        {"a body that breaks off in the text", body.substr(0, 190'001)},
    };
    // The last piece size ends a piece between the escaped backslash's two.
    const size_t betweenBackslashes = givenUp[2].body.find('\\') + 1;
    for (const auto& c : givenUp) {
        for (const size_t pieceSize : {size_t{16384}, size_t{1001}, betweenBackslashes}) {
            DocumentStream stream(c.body.size(), nullptr, {}, DocumentStream::Keeping::kNothing);
            const std::string kept = testsupport::keptOfStreamedBody(stream, c.body, pieceSize);
            ASSERT_EQ(kept.size(), c.body.size()) << c.name;
            // The text's first digits as zeros, the rest as sent.
            const size_t textStart = c.body.find("dataForSign") + 14;
            const size_t zeros = kept.find_first_not_of('0', textStart) - textStart;
            EXPECT_TRUE(kept.substr(textStart + zeros) == c.body.substr(textStart + zeros))
                << c.name << " " << pieceSize;
            EXPECT_TRUE(kept.substr(0, textStart) == c.body.substr(0, textStart)) << c.name;
            EXPECT_TRUE(std::all_of(c.body.begin() + textStart, c.body.begin() + textStart + zeros,
                                    [](char d) { return std::isxdigit(d) != 0; }))
                << c.name;
            EXPECT_FALSE(stream.leftOutAt()) << c.name;
            EXPECT_EQ(nlohmann::json::accept(kept), nlohmann::json::accept(c.body)) << c.name;
        }
    }
}

}  // namespace document_stream_test
