/*
 * Checks the hex encoder and decoder, their parallel forms and the chunk runner under them. The
 * serial forms are first checked against literal text and a table built with snprintf, and then
 * serve as the reference for the parallel forms on inputs large enough to be split. Rejected input
 * goes through one shared helper, which wants both the exception type and the catalogue text to
 * match.
 */
#include "common/hex.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "common/message_catalog.h"

namespace hex_test {

namespace {

using testsupport::randomBytes;

constexpr std::size_t kMiB = 1024 * 1024;

// Catches only std::invalid_argument; another exception type leaves the helper and fails the test.
// The expected text is looked up after the call, so it follows the catalogue language set at that
// moment.
void expectNotHex(const std::function<void()>& call, const char* what) {
    try {
        call();
        ADD_FAILURE() << what << ": no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), baseMessages.text("QS-0005")) << what;
    }
}

TEST(HexTest, EncodesUpperCaseAndDecodesEitherCase) {
    const Bytes bytes = {0x00, 0xAB, 0xFF};
    EXPECT_EQ(utils::toHex(bytes), "00ABFF");
    EXPECT_EQ(utils::fromHex("00abFF"), bytes);
    EXPECT_EQ(utils::toHex(Bytes{}), "");
    EXPECT_EQ(utils::fromHex(""), Bytes{});

    Bytes all(256);
    std::string expected;
    for (unsigned i = 0; i < 256; ++i) {
        all[i] = static_cast<uint8_t>(i);
        // Two digits and the terminating NUL; i stays at or below 255, so "%02X" never needs more.
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02X", i);
        expected += digits;
    }
    EXPECT_EQ(utils::toHex(all), expected);
    EXPECT_EQ(utils::fromHex(expected), all);
    std::string lower = expected;
    for (auto& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(utils::fromHex(lower), all);
}

TEST(HexTest, RejectsOddLengthAndNonDigits) {
    // The odd characters sit right beside the digit ranges: '/' and ':' around 0-9, '@' before
    // 'A', '`' before 'a', 'G' after 'F'. "0G" and "G0" put the bad digit in the low and the high
    // half, and "AG00" has a good pair after the bad one.
    for (const char* text : {"0", "0G", "G0", "ABC", " 0", "0x", "0@", "0`", "0/", "0:", "AG00"}) {
        expectNotHex([text] { utils::fromHex(text); }, text);
        expectNotHex([text] { utils::fromHexParallel(text); }, text);
    }
    // A NUL inside the given length is not a digit either.
    expectNotHex([] { utils::fromHex(std::string_view("00\0A", 4)); }, "NUL");
    // A bad digit far behind the first block of the decoder.
    std::string text(10000, 'a');
    // The length stays even, so only the digit itself can cause the rejection. Index 9001 is the
    // low digit of byte 4500.
    text[9001] = 'g';
    expectNotHex([&text] { utils::fromHex(text); }, "late bad digit");
}

TEST(HexTest, ErrorTextFollowsCatalogueLanguage) {
    baseMessages.setLanguage(kLanguageEnglish);
    expectNotHex([] { utils::fromHex("Z0"); }, "English");
    baseMessages.setLanguage(kLanguageRussian);
    expectNotHex([] { utils::fromHex("Z0"); }, "Russian");
}

TEST(HexTest, NumberToHex) {
    struct Case {
        uint64_t value;
        std::size_t bytes;
        bool keep;
        const char* expected;
    };
    // Without keep, leading zero digits are dropped, not just zero bytes: 298 is 0x12A and gives
    // "12A", while 0 gives no digits at all. With keep, the text has two digits for each requested
    // byte.
    const Case cases[] = {
        {298, 4, false, "12A"},
        {298, 4, true, "0000012A"},
        {0, 4, false, ""},
        {0, 2, true, "0000"},
        {0x0F, 1, false, "F"},
        {0xF0, 1, false, "F0"},
        {0x1234, 2, true, "1234"},
        {0x0100, 4, false, "100"},
        {0xABCD00000000ull, 4, false, ""},  // only the low bytes count
        {0xABCD00000001ull, 4, true, "00000001"},
        {0x0102030405060708ull, 8, false, "102030405060708"},
        {0xFFFFFFFFFFFFFFFFull, 8, false, "FFFFFFFFFFFFFFFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::numberToHex(c.value, c.bytes, c.keep), c.expected)
            << c.value << " " << c.bytes << " " << c.keep;
    }
}

TEST(HexTest, TaskCountFollowsChunksAndThreads) {
    // A chunk is 10 MiB and a started chunk counts: 25 MiB needs 3 tasks, and one unit past 10 MiB
    // needs 2. The thread count caps this, so 100 MiB with 4 threads gives 4 tasks instead of 10.
    // A thread count of 0 still gives 2.
    EXPECT_EQ(utils::hexTaskCount(25 * kMiB, 8), 3u);
    EXPECT_EQ(utils::hexTaskCount(25 * kMiB, 0), 2u);
    EXPECT_EQ(utils::hexTaskCount(20000002, 2), 2u);
    EXPECT_EQ(utils::hexTaskCount(1, 8), 1u);
    EXPECT_EQ(utils::hexTaskCount(10 * kMiB, 8), 1u);
    EXPECT_EQ(utils::hexTaskCount(10 * kMiB + 1, 8), 2u);
    EXPECT_EQ(utils::hexTaskCount(100 * kMiB, 4), 4u);
}

TEST(HexTest, ParallelFormsMatchSerialFormsAboveChunkSize) {
    const Bytes data = randomBytes(25 * kMiB, 1);
    const std::string text = utils::toHex(data);
    EXPECT_EQ(utils::toHexParallel(data), text);
    EXPECT_EQ(utils::fromHexParallel(text), data);

    // 20,000,002 digits: two tasks split at 10,000,000, the second one byte longer.
    const Bytes odd = randomBytes(10000001, 2);
    std::string oddText = utils::toHexParallel(odd);
    ASSERT_EQ(oddText.size(), 20000002u);
    EXPECT_EQ(oddText, utils::toHex(odd));
    // The step of 7 is odd, so lower-case letters land on both high and low digits (0, 7, 14, ...)
    // and the decoders meet mixed case within a pair.
    for (std::size_t i = 0; i < oddText.size(); i += 7) {
        oddText[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(oddText[i])));
    }
    EXPECT_EQ(utils::fromHexParallel(oddText), odd);
    EXPECT_EQ(utils::fromHex(oddText), odd);

    EXPECT_EQ(utils::toHexParallel(Bytes{}), "");
    EXPECT_EQ(utils::fromHexParallel(""), Bytes{});
}

TEST(HexTest, ParallelDecodingRejectsBadDigitInAnyChunk) {
    const std::string good = utils::toHex(randomBytes(25 * kMiB, 3));
    // The text has 52,428,800 digits, so the positions are 1, 26,214,401 and 52,428,799: the
    // start, the middle and the very last digit.
    for (const std::size_t position : {std::size_t{1}, good.size() / 2 + 1, good.size() - 1}) {
        std::string text = good;
        text[position] = 'x';
        expectNotHex([&text] { utils::fromHexParallel(text); }, "bad digit");
    }
    expectNotHex([&good] { utils::fromHexParallel(good.data(), good.size() - 1); }, "odd length");
}

TEST(HexTest, RunInChunksCoversRangeAndWaitsForEveryTask) {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    utils::runInChunks(10, 3, 3, [&](std::size_t begin, std::size_t end) {
        // The callback may run on several threads at once, so the shared vector is locked. The
        // ranges arrive in any order and are sorted before the comparison, where the last one
        // takes the remainder: 6 to 10.
        std::lock_guard lock(mutex);
        ranges.emplace_back(begin, end);
    });
    std::sort(ranges.begin(), ranges.end());
    const std::vector<std::pair<std::size_t, std::size_t>> expected = {{0, 3}, {3, 6}, {6, 10}};
    EXPECT_EQ(ranges, expected);

    std::atomic<int> finished{0};
    EXPECT_THROW(utils::runInChunks(40, 4, 10,
                                    [&](std::size_t begin, std::size_t) {
                                        if (begin == 0) {
                                            throw std::runtime_error("first chunk");
                                        }
                                        // The delay keeps the other three chunks busy while the
                                        // first one throws. A count of 3 right after the call
                                        // shows that the exception came out only once they had all
                                        // finished.
                                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                        ++finished;
                                    }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 3);
}

}  // namespace

}  // namespace hex_test
