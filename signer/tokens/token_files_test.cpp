/*
 * Exercises the file commands against a virtual card and compares the exact command bytes the card
 * received. The helper tests need no card: they feed hand-made FCP templates to the readers,
 * damaged ones included. The card tests prepare files first, then call connect(), which also
 * empties the transcript, so a recorded command comes from the test itself. Later checks within a
 * test depend on the file left selected by earlier calls and on clearing the transcript between
 * steps.
 */
#include "signer/tokens/token_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/hex.h"
#include "signer/records/apdu_errors.h"
#include "signer/testing/token_test_support.h"
#include "tests/cards/card_test_fixture.h"
#include "tests/support/test_support.h"

namespace token_files_test {

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(TokenFileHelpers, FileIdsAndPaths) {
    EXPECT_EQ(apdu::fileId(0xD0, 0x01), (Bytes{0xD0, 0x01}));
    EXPECT_EQ(apdu::filePath(apdu::fileId(0x3F, 0x00), apdu::fileId(0xD0, 0x01)),
              (Bytes{0x3F, 0x00, 0xD0, 0x01}));
    EXPECT_THROW(apdu::filePath(Bytes{0x3F}, apdu::fileId(0xD0, 0x01)), InvalidFileMetaName);
    EXPECT_THROW(apdu::filePath(apdu::fileId(0x3F, 0x00), Bytes{1, 2, 3}), InvalidFileMetaName);
    EXPECT_STREQ(InvalidFileMetaName().what(), "Некорректное имя файла метаинформации");
}

TEST(TokenFileHelpers, FcpFieldsAreReadWithinTheTemplate) {
    // Tag 84 occurs twice, as FF in the template and as AA inside A5, so a reader that confused
    // the two levels would return the wrong bytes. The outer length 17 hex is 23: 4 + 3 + 4 + 3 +
    // 9.
    const Bytes fcp = utils::fromHex("621780020123820101830201028401FFA507810240018401AA");
    EXPECT_FALSE(apdu::fcpIsEmpty(fcp));
    EXPECT_EQ(apdu::fcpSize(fcp), 0x0123);
    EXPECT_EQ(apdu::fcpDescriptor(fcp), 0x01);
    EXPECT_EQ(apdu::fcpFileId(fcp), (Bytes{0x01, 0x02}));
    EXPECT_EQ(utils::toHex(apdu::fcpProprietary(fcp)), "810240018401AA");

    EXPECT_EQ(apdu::fcpSize(utils::fromHex("62038001F0")), 0xF0);
    EXPECT_EQ(apdu::fcpSize(utils::fromHex("6205800301020382")), 0);  // three bytes
    // Tag 82 announces two bytes, which is not the single byte a descriptor must have.
    EXPECT_EQ(apdu::fcpDescriptor(utils::fromHex("6204820238")), 0);
    EXPECT_TRUE(apdu::fcpIsEmpty({}));
    EXPECT_EQ(apdu::fcpSize({}), 0);
    EXPECT_THAT(apdu::fcpFileId({}), IsEmpty());
    // A length that runs past the answer is no field.
    EXPECT_THAT(apdu::fcpFileId(utils::fromHex("620483050102")), IsEmpty());
    // The answer stops right after tag 80, with no length byte to read.
    EXPECT_EQ(apdu::fcpSize(utils::fromHex("620280")), 0);
}

class TokenFilesIntegration : public cards::VirtualCardTest {
protected:
    // Files must be added before this call where a test expects them in its first commands;
    // clearing comes last so that traffic caused by connecting is not counted.
    void connect() {
        insertCard();
        provider_.connect(readerName());
        card_.clearTranscript();
    }

    // Declaration order matters: the channel is built from the provider and the commands from the
    // channel.
    SCardProvider provider_;
    ProviderChannel channel_{provider_};
    TokenFileCommands files_{channel_};
};

TEST_F(TokenFilesIntegration, ReadsInChunksOf240Bytes) {
    const Bytes content = testsupport::randomBytes(500, 1);
    card_.withFiles([&](cards::CardFileSystem& fs) { fs.addEf(0x0101, content); });
    connect();
    ASSERT_TRUE(files_.selectFile(apdu::fileId(0x01, 0x01), false, apdu::kSelectById));
    EXPECT_EQ(files_.readBinaryData(500), content);
    // 500 bytes split into 240 + 240 + 20, so the offsets are 0, 00F0 and 01E0 (480) and the last
    // length is 14 hex.
    EXPECT_THAT(card_.transcriptHex(),
                ElementsAre("00A4000C020101", "00B00000F0", "00B000F0F0", "00B001E014"));
    card_.clearTranscript();
    // A count of zero must not reach the card, where a length byte of 00 would ask for 256 bytes.
    EXPECT_THAT(files_.readBinaryData(0), IsEmpty());
    EXPECT_THAT(card_.transcript(), IsEmpty());
}

TEST_F(TokenFilesIntegration, ReadsTheLargestTransfersWithoutWrappingTheOffset) {
    const Bytes content = testsupport::randomBytes(65535, 2);
    card_.withFiles([&](cards::CardFileSystem& fs) { fs.addEf(0x0102, content); });
    connect();
    files_.selectFile(apdu::fileId(0x01, 0x02), false, apdu::kSelectById);
    card_.clearTranscript();

    // 273 full chunks cover 65520 bytes and a last one takes 10, which makes 274 commands. Adding
    // another 240 to 65520 in sixteen bits would give 224 and start the file over.
    const Bytes read = files_.readBinaryData(65530);
    EXPECT_EQ(read, Bytes(content.begin(), content.begin() + 65530));
    const auto sent = card_.transcriptHex();
    ASSERT_EQ(sent.size(), 274u);
    EXPECT_EQ(sent[1], "00B000F0F0");
    EXPECT_EQ(sent.back(), "00B0FFF00A");
}

TEST_F(TokenFilesIntegration, WritesInChunksAndRefusesMoreThan65535Bytes) {
    card_.withFiles([](cards::CardFileSystem& fs) { fs.addEf(0x0103, Bytes(65535, 0)); });
    connect();
    files_.selectFile(apdu::fileId(0x01, 0x03), false, apdu::kSelectById);
    card_.clearTranscript();

    try {
        files_.writeBinaryData(Bytes(65536, 1));
        ADD_FAILURE() << "65536 bytes were accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Размер данных для записи не должен превышать 65535 байт");
    }
    // The refusal has to come before the first chunk, or the file would be left partly
    // overwritten.
    EXPECT_THAT(card_.transcript(), IsEmpty());

    const Bytes data = testsupport::randomBytes(65535, 3);
    files_.writeBinaryData(data);
    const auto sent = card_.transcript();
    // 65535 is 273 * 240 + 15, so the last UPDATE BINARY starts at FFF0 and carries 0F bytes after
    // its five-byte header.
    ASSERT_EQ(sent.size(), 274u);
    EXPECT_EQ(utils::toHex(Bytes(sent[0].begin(), sent[0].begin() + 5)), "00D60000F0");
    EXPECT_EQ(utils::toHex(Bytes(sent.back().begin(), sent.back().begin() + 5)), "00D6FFF00F");
    EXPECT_EQ(sent.back().size(), 5u + 15);
    card_.withFiles(
        [&](cards::CardFileSystem& fs) { EXPECT_EQ(fs.find({0x0103})->content, data); });
    card_.clearTranscript();
    files_.writeBinaryData({});
    EXPECT_THAT(card_.transcript(), IsEmpty());
}

TEST_F(TokenFilesIntegration, MissingFilesAreToleratedWhenAsked) {
    card_.withFiles([](cards::CardFileSystem& fs) {
        fs.addDf(0xD001, "KEYS");
        fs.addEf(0x0104, Bytes{1, 2});
    });
    connect();
    EXPECT_FALSE(files_.selectFile(apdu::fileId(0x0E, 0xEE), true, apdu::kSelectById));
    EXPECT_THROW(files_.selectFile(apdu::fileId(0x0E, 0xEE), false, apdu::kSelectById),
                 apdu::FileNotFound);
    EXPECT_TRUE(files_.selectFile(std::string_view("KEYS"), false, apdu::kSelectByName));
    EXPECT_TRUE(
        files_.selectFile(apdu::filePath(apdu::fileId(0x3F, 0x00), apdu::fileId(0xD0, 0x01)), false,
                          apdu::kSelectByPath));
    EXPECT_THAT(files_.getFileMeta(apdu::fileId(0x0E, 0xEE), apdu::kSelectById), IsEmpty());
    const Bytes fcp = files_.getFileMeta(apdu::fileId(0x01, 0x04), apdu::kSelectById);
    EXPECT_EQ(apdu::fcpSize(fcp), 2);
    EXPECT_EQ(apdu::fcpFileId(fcp), apdu::fileId(0x01, 0x04));

    // Makes the root the current directory again, because the deletions below give a bare
    // identifier and no path.
    files_.selectFile(apdu::fileId(0x3F, 0x00), false, apdu::kSelectById);
    // The same identifier is deleted three times: the first call removes the file, the next two
    // find it missing and differ only in tolerance.
    EXPECT_TRUE(files_.deleteFile(apdu::fileId(0x01, 0x04), false));
    EXPECT_FALSE(files_.deleteFile(apdu::fileId(0x01, 0x04), true));
    EXPECT_THROW(files_.deleteFile(apdu::fileId(0x01, 0x04), false), apdu::FileNotFound);

    // Other errors are never tolerated.
    card_.injectStatusWord(0x6982);
    EXPECT_THROW(files_.selectFile(apdu::fileId(0x0E, 0xEE), true, apdu::kSelectById),
                 AccessDenied);
    // Injected again because the previous command used up the first status word.
    card_.injectStatusWord(0x6982);
    EXPECT_THROW(files_.getFileMeta(apdu::fileId(0x0E, 0xEE), apdu::kSelectById), AccessDenied);
}

TEST_F(TokenFilesIntegration, CreatesActivatesAndChangesReferenceData) {
    // A canned success for CHANGE REFERENCE DATA: the test is about the bytes sent and not about a
    // password stored on the card.
    card_.answer("0024", "9000");
    connect();
    files_.createFile(std::string_view("620A80010482010183020100"));
    files_.activateFile(apdu::fileId(0x01, 0x00));
    files_.activateFile();
    files_.changeReferenceData(0x02, Bytes{0x31, 0x32});
    // Activating without an identifier sends the bare four-byte header, with neither a length nor
    // data.
    EXPECT_THAT(card_.transcriptHex(),
                ElementsAre("00E000000C620A80010482010183020100", "00440000020100", "00440000",
                            "002401020"
                            "23132"));
}

}  // namespace

}  // namespace token_files_test
