#include "host/dispatcher/document_text.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/basic_exception.h"
#include "common/command_params.h"
#include "common/hex.h"
#include "common/wait_for.h"
#include "platform/testing/test_support.h"
#include "tests/support/mapped_text.h"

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
    const testsupport::MappedText mapped(text);
    const std::string_view view = mapped.view();
    EXPECT_EQ(decodeDocumentText(view, "hex", true), bytes);
    EXPECT_EQ(view, text);
    releaseMappedText(view);
    EXPECT_EQ(view, text);
}

// An anonymous mapping the populator works on, and which of its pages are
// mapped now.
class Mapping {
public:
    explicit Mapping(std::size_t size) : size_(size) {
        void* mapped =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            throw std::runtime_error("no mapping");
        }
        begin_ = static_cast<uint8_t*>(mapped);
    }
    ~Mapping() { ::munmap(begin_, size_); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    uint8_t* begin() const { return begin_; }
    // Whether every page of [from, to) is mapped (or none, with mapped false).
    bool pagesAre(bool mapped, std::size_t from, std::size_t to) const {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // mincore fills one byte for every page the range touches, the last
        // one partly covered included.
        std::vector<unsigned char> resident((size_ + page - 1) / page);
        ::mincore(begin_, size_, resident.data());
        for (std::size_t i = from / page; i < (to + page - 1) / page; ++i) {
            if (((resident[i] & 1) != 0) != mapped) {
                return false;
            }
        }
        return true;
    }

private:
    uint8_t* begin_ = nullptr;
    std::size_t size_;
};

// Linux before 5.14 refuses the advice; the populator then does nothing.
bool kernelPopulatesPages() {
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;
#endif
    const Mapping probe(4096);
    return ::madvise(probe.begin(), 4096, MADV_POPULATE_WRITE) == 0;
}

bool waitForPopulated(const PagePopulator& populator, std::size_t atLeast) {
    return waitFor(testsupport::kSafetyNet.count(),
                   [&] { return populator.populated() >= atLeast; });
}

// The pages ahead of the writer are mapped by the populator's thread, no
// further than the distance (and its last step) past what was written, and
// what was in them already stays; it follows the writer to the end.
TEST(PagePopulatorTest, MapsPagesAheadOfTheWriterUpToTheDistance) {
    constexpr std::size_t kMiB = 1024 * 1024;
    constexpr std::size_t kSize = 24 * kMiB + 5000;
    constexpr std::size_t kAhead = 6 * kMiB;
    const Mapping mapping(kSize);
    std::memset(mapping.begin(), 0x5A, 3000);
    if (!kernelPopulatesPages()) {
        GTEST_SKIP()
            << "skip condition kernel-without-page-populate: this kernel does not populate pages";
    }
    PagePopulator populator(mapping.begin() + 100, kSize - 100, kAhead);
    ASSERT_TRUE(populator.started());
    ASSERT_TRUE(waitForPopulated(populator, kAhead));
    const std::size_t bound = kAhead + PagePopulator::kStepBytes + 100;
    EXPECT_TRUE(mapping.pagesAre(true, 0, kAhead));
    EXPECT_LE(populator.populated(), bound);
    EXPECT_TRUE(mapping.pagesAre(false, bound + 4096, kSize));
    EXPECT_EQ(mapping.begin()[2999], 0x5A);
    EXPECT_EQ(mapping.begin()[3000], 0x00);

    populator.written(10 * kMiB);
    ASSERT_TRUE(waitForPopulated(populator, 10 * kMiB + kAhead));
    EXPECT_LE(populator.populated(), 10 * kMiB + bound);
    populator.written(kSize - 100);
    ASSERT_TRUE(waitForPopulated(populator, kSize - 100));
    EXPECT_EQ(populator.populated(), kSize - 100);
    EXPECT_TRUE(mapping.pagesAre(true, 0, kSize));
}

// Gone while its thread waits for the writer, or while the writer writes
// over the pages it maps: it ends at once and the bytes are the writer's.
TEST(PagePopulatorTest, EndsWhileWaitingOrWhileTheWriterWrites) {
    constexpr std::size_t kSize = 16 * 1024 * 1024;
    const Mapping mapping(kSize);
    {
        PagePopulator waiting(mapping.begin(), kSize, 2 * 1024 * 1024);
        if (kernelPopulatesPages()) {
            ASSERT_TRUE(waitForPopulated(waiting, 2 * 1024 * 1024));
        }
    }
    const Bytes bytes = randomBytes(kSize);
    {
        PagePopulator racing(mapping.begin(), kSize, kSize);
        for (std::size_t at = 0; at < kSize; at += 64 * 1024) {
            std::memcpy(mapping.begin() + at, bytes.data() + at, 64 * 1024);
            racing.written(at);
        }
    }
    EXPECT_EQ(std::memcmp(mapping.begin(), bytes.data(), kSize), 0);
}

// The decoder's buffer of a large text: populated ahead, and the bytes as
// the plain decoder makes them.
TEST(PagePopulatorTest, LargeTextsDecodeTheSame) {
    const Bytes bytes = randomBytes(40 * 1024 * 1024 + 7);
    const std::string text = utils::toHex(bytes);
    HexDigitAppender appender(bytes.size());
    for (std::size_t at = 0; at < text.size(); at += 1000 * 1000) {
        const char* end = text.data() + std::min(text.size(), at + 1000 * 1000);
        ASSERT_EQ(appender.append(text.data() + at, end), end);
    }
    EXPECT_EQ(appender.take(), bytes);
}

}  // namespace

}  // namespace document_text_test
