#include "common/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "tests/support/test_support.h"

namespace gzip_test {

namespace {

using testsupport::bytesOf;
using testsupport::randomBytes;
using testsupport::runCommand;
using testsupport::shellQuoted;
using testsupport::TemporaryFolder;

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool throwsUncompressError(const Bytes& stream) {
    try {
        utils::gzipDecompress(stream);
    } catch (const std::runtime_error& e) {
        return std::string(e.what()) == zlibUncompressError.what();
    }
    return false;
}

TEST(GzipTest, EmptyInputGivesEmptyOutputBothWays) {
    EXPECT_TRUE(utils::gzipCompress({}).empty());
    EXPECT_TRUE(utils::gzipDecompress({}).empty());
}

TEST(GzipTest, CompressesToAGzipMemberThatDecompressesBack) {
    const Bytes stream = utils::gzipCompress(bytesOf("abc"));
    ASSERT_GE(stream.size(), 18u);
    EXPECT_EQ(stream[0], 0x1F);
    EXPECT_EQ(stream[1], 0x8B);
    EXPECT_EQ(stream[2], 0x08);
    EXPECT_EQ(utils::gzipDecompress(stream), bytesOf("abc"));
}

TEST(GzipTest, RoundTripsAcrossSliceBoundaries) {
    // Sizes around the 16 KiB working step, incompressible data spanning many
    // steps, and highly compressible data whose output is far larger than one
    // step of input.
    const Bytes cases[] = {
        Bytes(1, 0x41),        randomBytes(16383, 1),  randomBytes(16384, 2),
        randomBytes(16385, 3), randomBytes(300000, 4), Bytes(3 << 20, 0),
    };
    for (const auto& data : cases) {
        EXPECT_EQ(utils::gzipDecompress(utils::gzipCompress(data)), data) << data.size();
    }
}

TEST(GzipTest, OnlyTheFirstMemberIsRead) {
    const Bytes first = randomBytes(40000, 5);
    const Bytes stream = concat(utils::gzipCompress(first), utils::gzipCompress(bytesOf("second")));
    EXPECT_EQ(utils::gzipDecompress(stream), first);
    EXPECT_EQ(utils::gzipDecompress(concat(utils::gzipCompress(first), bytesOf("trailing junk"))),
              first);
}

TEST(GzipTest, StreamsThatAreNotGzipAreRefused) {
    const Bytes data = bytesOf("zlib-wrapped, not gzip");
    Bytes zlibStream(compressBound(data.size()));
    uLongf zlibSize = zlibStream.size();
    ASSERT_EQ(compress2(zlibStream.data(), &zlibSize, data.data(), data.size(), 9), Z_OK);
    zlibStream.resize(zlibSize);

    EXPECT_TRUE(throwsUncompressError(zlibStream));
    EXPECT_TRUE(throwsUncompressError(bytesOf("plain text")));
}

TEST(GzipTest, TruncatedOrDamagedStreamsAreErrorsNotPrefixes) {
    const Bytes data = randomBytes(100000, 6);
    const Bytes whole = utils::gzipCompress(data);
    // Cut in the header, in the middle, and inside the 8-byte trailer.
    for (size_t kept :
         {size_t{1}, size_t{5}, whole.size() / 2, whole.size() - 8, whole.size() - 1}) {
        EXPECT_TRUE(throwsUncompressError(Bytes(whole.begin(), whole.begin() + kept))) << kept;
    }
    Bytes badCrc = whole;
    badCrc[whole.size() - 8] ^= 0x01;
    EXPECT_TRUE(throwsUncompressError(badCrc));
    Bytes badLength = whole;
    badLength[whole.size() - 4] ^= 0x01;
    EXPECT_TRUE(throwsUncompressError(badLength));
}

TEST(GzipTest, ErrorTextsAreUtf8) {
    EXPECT_STREQ(zlibCompressError.what(), "Ошибка сжатия данных с помощью zlib.");
    EXPECT_STREQ(zlibUncompressError.what(), "Ошибка распаковки данных с помощью zlib.");
}

// ---- Against the gzip program ----------------------------------------------

TEST(GzipIntegration, GzipReadsWhatWeWrite) {
    TemporaryFolder temp;
    const Bytes data = concat(randomBytes(50000, 7), Bytes(50000, 'z'));
    const auto path = temp / "ours.gz";
    testsupport::writeFile(path, utils::gzipCompress(data));
    const auto result = runCommand("gzip -dc " + shellQuoted(path));
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(bytesOf(result.output), data);
}

TEST(GzipIntegration, WeReadWhatGzipWrites) {
    TemporaryFolder temp;
    const Bytes first = concat(randomBytes(50000, 8), Bytes(50000, 'z'));
    testsupport::writeFile(temp / "first", first);
    testsupport::writeFile(temp / "second", bytesOf("second member"));
    for (const char* level : {"-1", "-9"}) {
        const auto single =
            runCommand(std::string("gzip -nc ") + level + " " + shellQuoted(temp / "first"));
        ASSERT_EQ(single.exitCode, 0);
        EXPECT_EQ(utils::gzipDecompress(bytesOf(single.output)), first) << level;
    }
    // gzip itself would print both members; we keep to the first.
    const auto twoMembers = runCommand("gzip -c " + shellQuoted(temp / "first") + "; gzip -c " +
                                       shellQuoted(temp / "second"));
    ASSERT_EQ(twoMembers.exitCode, 0);
    EXPECT_EQ(utils::gzipDecompress(bytesOf(twoMembers.output)), first);
}

}  // namespace

}  // namespace gzip_test
