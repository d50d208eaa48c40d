#include "common/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "common/message_catalog.h"

namespace base64_test {

namespace {

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST(Base64Test, Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(utils::base64Encode(bytesOf(plain)), encoded);
        EXPECT_EQ(utils::base64UrlEncode(bytesOf(plain)), encoded);
        EXPECT_EQ(utils::base64Decode(encoded), bytesOf(plain));
        EXPECT_EQ(utils::base64UrlDecode(encoded), bytesOf(plain));
    }
}

TEST(Base64Test, AlphabetsDifferInTheLastTwoLetters) {
    // 48 bytes whose 6-bit groups count from 0 to 63 encode as the alphabet itself.
    Bytes counting;
    for (unsigned group = 0; group < 64; group += 4) {
        const uint32_t bits =
            (group << 18) | ((group + 1) << 12) | ((group + 2) << 6) | (group + 3);
        counting.push_back(static_cast<uint8_t>(bits >> 16));
        counting.push_back(static_cast<uint8_t>(bits >> 8));
        counting.push_back(static_cast<uint8_t>(bits));
    }
    EXPECT_EQ(utils::base64Encode(counting), utils::base64Alphabet);
    EXPECT_EQ(utils::base64UrlEncode(counting), utils::base64UrlAlphabet);
    EXPECT_EQ(utils::base64Alphabet.substr(0, 62), utils::base64UrlAlphabet.substr(0, 62));
    EXPECT_EQ(utils::base64Alphabet.substr(62), "+/");
    EXPECT_EQ(utils::base64UrlAlphabet.substr(62), "-_");
    EXPECT_EQ(utils::base64Decode(utils::base64Alphabet), counting);
    EXPECT_EQ(utils::base64UrlDecode(utils::base64UrlAlphabet), counting);

    EXPECT_EQ(utils::base64Encode(Bytes{0xFF}), "/w==");
    EXPECT_EQ(utils::base64UrlEncode(Bytes{0xFF}), "_w==");
    EXPECT_EQ(utils::base64Decode("abc+/w=="), utils::base64UrlDecode("abc-_w=="));
    EXPECT_THROW(utils::base64Decode("abc-_w=="), std::invalid_argument);
    EXPECT_THROW(utils::base64UrlDecode("abc+/w=="), std::invalid_argument);
}

TEST(Base64Test, AcceptsLineBreaksBeforeThePadding) {
    const std::pair<const char*, const char*> cases[] = {
        {"YW\r\nJj", "abc"},   {"YWJj\r\n", "abc"}, {"\nYWJj", "abc"}, {"YQ\n==", "a"},
        {"Y\r\nQ\r\n==", "a"}, {"YWI\r=", "ab"},    {"\r\n\r\n", ""},  {"", ""},
    };
    for (const auto& [text, plain] : cases) {
        EXPECT_EQ(utils::base64Decode(text), bytesOf(plain)) << text;
    }
}

TEST(Base64Test, RejectsMalformedText) {
    using namespace std::string_literals;
    const std::string cases[] = {
        "YQ==\n",  "YQ",      "YR==",    "Y===",         "Y",
        "YQ=",     "YQ===",   "YWJj=",   "YWJj====",     "=",
        "====",    "YQ=a",    "YQ= =",   "YQ=\n=",       " YWJj",
        "YWJj ",   "YW Jj",   "YWJj\t",  "YQ==YQ==",     "YWI=YWJj",
        "YWJj\0"s, "\0YWJj"s, "YW\0Jj"s, "Zm9v\xC3\xA9", "YWJ\x80",
    };
    for (const auto& text : cases) {
        try {
            utils::base64Decode(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), baseMessages.text("QS-0001")) << text;
        }
    }
    // Bad bytes deep inside a long text, where whole groups are decoded at once.
    for (const char bad : {'*', '=', ' ', '\0'}) {
        std::string text(1000, 'A');
        text[501] = bad;
        EXPECT_THROW(utils::base64Decode(text), std::invalid_argument) << int{bad};
    }
}

TEST(Base64Test, RoundTripsEveryLengthAndLineLayout) {
    std::mt19937 generator(7);
    for (std::size_t size = 0; size < 200; ++size) {
        Bytes data(size);
        for (auto& byte : data) {
            byte = static_cast<uint8_t>(generator());
        }
        const std::string standard = utils::base64Encode(data);
        const std::string urlSafe = utils::base64UrlEncode(data);
        ASSERT_EQ(standard.size(), (size + 2) / 3 * 4);
        ASSERT_EQ(utils::base64Decode(standard), data) << size;
        ASSERT_EQ(utils::base64UrlDecode(urlSafe), data) << size;

        // CR LF every 76 letters as in MIME, and LF every 5 so that breaks
        // fall inside groups of four letters.
        for (const auto& [width, lineBreak] : {std::pair{76, "\r\n"}, std::pair{5, "\n"}}) {
            const std::size_t padding = standard.find('=');
            const std::size_t letters = padding == std::string::npos ? standard.size() : padding;
            std::string wrapped;
            for (std::size_t i = 0; i < letters; ++i) {
                if (i > 0 && i % width == 0) {
                    wrapped += lineBreak;
                }
                wrapped += standard[i];
            }
            wrapped += standard.substr(letters);
            ASSERT_EQ(utils::base64Decode(wrapped), data) << wrapped;
        }
    }
}

}  // namespace

}  // namespace base64_test
