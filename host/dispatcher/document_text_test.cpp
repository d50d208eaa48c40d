#include "host/dispatcher/document_text.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>

#include "common/basic_exception.h"
#include "common/command_params.h"
#include "common/hex.h"

namespace document_text_test {

namespace {

Bytes randomBytes(std::size_t size) {
    std::mt19937 generator(static_cast<unsigned>(size));
    Bytes bytes(size);
    for (auto& byte : bytes) {
        byte = static_cast<uint8_t>(generator());
    }
    return bytes;
}

// Sizes around the decoder's slices and staging steps.
constexpr std::size_t kSizes[] = {1, 65535, 65536, 65537, 2 * 1024 * 1024 + 3, 5 * 1024 * 1024};

TEST(DocumentTextTest, DecodesAsTheParameterDecoderDoes) {
    for (std::size_t size : kSizes) {
        const Bytes bytes = randomBytes(size);
        for (const char* format : {"hex", "base64", "base64UrlSafe"}) {
            const std::string text = encodeBytes(bytes, format);
            EXPECT_EQ(decodeDocumentText(text, format, false), bytes) << size << " " << format;
        }
        std::string lower = utils::toHex(bytes);
        for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        EXPECT_EQ(decodeDocumentText(lower, "hex", false), bytes) << size;
    }
}

TEST(DocumentTextTest, RefusesWhatTheParameterDecoderRefuses) {
    std::string late = utils::toHex(randomBytes(3 * 1024 * 1024));
    late[late.size() - 7] = 'g';  // in the last slice
    const std::string cases[][2] = {{"ABC", "hex"},
                                    {"0G", "hex"},
                                    {late, "hex"},
                                    {"AB==", "base64UrlSafe"},
                                    {"-_8=", "base64"}};
    for (const auto& [text, format] : cases) {
        EXPECT_THROW(decodeDocumentText(text, format, false), std::invalid_argument)
            << format << " " << text.size();
    }
    EXPECT_THROW(decodeDocumentText("00", "nope", false), InvalidFormat);
}

// The appender stops at the first pair that is not two digits, wherever it
// falls against the sixteen-digit steps and the staging pieces, and never
// writes more bytes than it was made for.
TEST(DocumentTextTest, AppenderStopsAtTheFirstPairThatIsNoDigits) {
    const std::string text = utils::toHex(randomBytes(20000));
    for (const std::size_t bad : {0, 1, 15, 16, 31, 32, 33, 63, 16383, 16384, 16385, 39999}) {
        std::string broken = text;
        broken[bad] = '"';
        HexDigitAppender appender(broken.size() / 2);
        const char* stop = appender.append(broken.data(), broken.data() + broken.size());
        const std::size_t decoded = bad - bad % 2;
        EXPECT_EQ(stop, broken.data() + decoded) << bad;
        EXPECT_EQ(appender.take(), utils::fromHex(text.substr(0, decoded))) << bad;
    }
    HexDigitAppender small(3);
    EXPECT_EQ(small.append(text.data(), text.data() + 10), text.data() + 6);
    EXPECT_EQ(small.take(), utils::fromHex(text.substr(0, 6)));
}

// A spooled body: the text in a private read-only mapping of its file. The
// pages dropped on the way come back from the file when the text is read
// again, as the library's own error path would.
TEST(DocumentTextTest, ReleasedMappingStillReadsTheSameText) {
    const Bytes bytes = randomBytes(6 * 1024 * 1024 + 11);
    const std::string text = utils::toHex(bytes);
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    ASSERT_EQ(std::fflush(file), 0);
    void* mapped = ::mmap(nullptr, text.size(), PROT_READ, MAP_PRIVATE, fileno(file), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const std::string_view view(static_cast<const char*>(mapped), text.size());
    EXPECT_EQ(decodeDocumentText(view, "hex", true), bytes);
    EXPECT_EQ(view, text);
    releaseMappedText(view);
    EXPECT_EQ(view, text);
    ::munmap(mapped, text.size());
    std::fclose(file);
}

}  // namespace

}  // namespace document_text_test
