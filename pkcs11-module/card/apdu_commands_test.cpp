/*
 * Checks the command builders, the sorting of status words and the FCP readers against a simulated
 * card. The fixture connects a channel to the card, the tests call builders through it, and the
 * card's transcript shows as hex which bytes were sent. The transcript gathers across calls, so a
 * test clears it before the part it wants to judge. The TLV tests need no card and work on byte
 * strings alone.
 */
#include "pkcs11-module/card/apdu_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/hex.h"
#include "pkcs11-module/testing/card_test_support.h"
#include "tests/cards/kamvo_card.h"

namespace kamvo {
namespace {

// The card is a member, so each test starts with a new one and an empty transcript. A test
// connects for itself, since it may choose the protocol or add answers before connecting.
class ApduCommands : public testing::ChannelTest {
protected:
    void SetUp() override { card_.answer("", "9000"); }
    cards::KamvoCard card_;
};

TEST_F(ApduCommands, BuildersSendTheirBytes) {
    connectTo(card_, SCARD_PROTOCOL_T1);
    CardReply reply;
    const uint8_t sa[] = {0x05, 0xFF, 0x05, 0x00, 0x05, 0xFF};
    const uint8_t pin[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t fid[] = {0xBF, 0x11};
    // Whether a reply is given changes the bytes of a SELECT: without one P2 is 0C, with one it is
    // 04. The read at offset 0x81FF expects 01 FF as P1 and P2, so the top bit of the offset is
    // dropped, and a challenge of 256 bytes is asked for with a length byte of 00. In the created
    // file's template the size 300 appears as 01 2C.
    const struct {
        const char* name;
        std::function<Status()> send;
        std::string expected;
    } cases[] = {
        {"select MF", [&] { return apduSelectMf(&channel_, nullptr); }, "00A4000C023F00"},
        {"select MF with FCP", [&] { return apduSelectMf(&channel_, &reply); }, "00A40004023F0001"},
        {"first file with FCP", [&] { return apduSelectFirstFile(&channel_, &reply); },
         "00A400040000"},
        {"first file", [&] { return apduSelectFirstFile(&channel_, nullptr); }, "00A4000C0001"},
        {"next file with FCP", [&] { return apduSelectNextFile(&channel_, &reply); },
         "00A400060000"},
        {"parent", [&] { return apduSelectParent(&channel_, nullptr); }, "00A4030C0001"},
        {"path from MF", [&] { return apduSelectPathFromMf(&channel_, fid, nullptr); },
         "00A4080C02BF11"},
        {"path from current", [&] { return apduSelectPathFromCurrent(&channel_, fid, &reply); },
         "00A4090402BF1101"},
        {"by name", [&] { return apduSelectByName(&channel_, fid, nullptr); }, "00A4040C02BF1101"},
        {"challenge of 256", [&] { return apduGetChallenge(&channel_, 256, &reply); },
         "0084000000"},
        {"create file", [&] { return apduCreateFile(&channel_, 0xD103, 300, sa); },
         "00E000001562138002012C82010183 02D1038606 05FF050005FF"},
        {"verify", [&] { return apduVerifyPin(&channel_, 0x05, pin); },
         "0020000508 0102030405060708"},
        {"verify status", [&] { return apduVerifyStatus(&channel_, 0x07); }, "00200007"},
        {"reset retry counter", [&] { return apduResetRetryCounter(&channel_, 0x05); }, "002C0305"},
        {"forget every PIN", [&] { return apduResetSecurityState(&channel_); }, "80520000"},
        {"token data", [&] { return apduReadTokenData(&channel_, &reply); }, "80FE00000001"},
        {"read binary", [&] { return apduReadBinary(&channel_, 0x81FF, 255, &reply); },
         "00B001FFFF"},
        {"generate key", [&] { return apduGenerateKey(&channel_, 0x000A, true, true, false, 0); },
         "80 76 D0 0A 04 000A 0500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the transcript would still hold the commands of the earlier cases, and the
        // comparison with a list of one command would fail.
        card_.clearTranscript();
        EXPECT_EQ(c.send(), kStatusOk);
        std::string expected = c.expected;
        // The blanks in the table only group the bytes for reading; the transcript has none.
        std::erase(expected, ' ');
        EXPECT_EQ(card_.transcriptHex(), std::vector<std::string>{expected});
    }
}

TEST_F(ApduCommands, LongReferenceDataGoesInPiecesAndBadInputIsNotSent) {
    connectTo(card_, SCARD_PROTOCOL_T1);
    // 300 bytes go out as 255 (length byte FF) and then 45 (length byte 2D), both under the header
    // 00 24 01 05.
    const Bytes data(300, 0xAB);
    ASSERT_EQ(apduChangeReferenceData(&channel_, 0x05, data), kStatusOk);
    const auto sent = card_.transcriptHex();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].substr(0, 10), "00240105FF");
    EXPECT_EQ(sent[1].substr(0, 10), "002401052D");
    // From here on nothing may be sent, which the empty transcript at the end proves for all the
    // refused calls together.
    card_.clearTranscript();
    // 48 lies between the two accepted hash lengths, 32 and 64, so a check of the range alone
    // would let it through.
    const Bytes hash(48, 1);
    CardReply reply;
    EXPECT_EQ(apduPsoComputeSignature(&channel_, hash, &reply), kAppletBadArgument);
    const uint8_t shortSa[5] = {};
    EXPECT_EQ(apduCreateFile(&channel_, 0xD101, 1, shortSa), statusOf(0x6A80));
    // More than one command carries, in data or in the answer expected.
    const Bytes tooLong(256, 0x01);
    EXPECT_EQ(apduVerifyPin(&channel_, 0x05, tooLong), kAppletBadArgument);
    EXPECT_EQ(apduUpdateBinary(&channel_, 0, tooLong), kAppletBadArgument);
    EXPECT_EQ(apduSelectByName(&channel_, tooLong, nullptr), kAppletBadArgument);
    EXPECT_EQ(apduReadBinary(&channel_, 0, 257, &reply), kAppletBadArgument);
    EXPECT_EQ(apduGetChallenge(&channel_, 257, &reply), kAppletBadArgument);
    EXPECT_TRUE(card_.transcriptHex().empty());
}

TEST_F(ApduCommands, SendCommandSortsStatusWordsAndData) {
    card_.answer("0084", "9000");
    // Three data bytes followed by 62 00: the warning must count as success and must not cost the
    // data.
    card_.answer("00CA", "C0FFEE6200");
    card_.answer("00B0", "6A82");
    connectTo(card_);
    CardReply reply;
    // A value no answer here would produce, so that a length written by mistake would show.
    reply.length = 77;
    EXPECT_EQ(apduGetChallenge(&channel_, 8, &reply), kStatusOk);
    EXPECT_EQ(reply.length, 77u);  // only a status word: the length stays
    EXPECT_EQ(apduGetData(&channel_, 0xD1, 3, &reply), kStatusOk);
    EXPECT_EQ(utils::toHex(reply.data, reply.length), "C0FFEE");
    EXPECT_EQ(apduReadBinary(&channel_, 0, 4, &reply), kSwFileNotFound);
}

TEST(FcpParsing, FindTlvAndFileSize) {
    const Bytes flat = utils::fromHex("8001058302BF11");
    const Bytes twice = utils::fromHex("800105800106");
    // The entry 83 claims 5 bytes where 2 are left. The search is for 80, which is well formed and
    // comes first, yet the overrun must still be reported: the list is checked to its end.
    const Bytes overrun = utils::fromHex("8001058305BF11");
    const struct {
        const Bytes* data;
        uint8_t tag;
        Status expected;
        std::string value;
    } cases[] = {
        {&flat, 0x83, kStatusOk, "BF11"},
        {&flat, 0x84, kAppletTlvAbsent, ""},
        {&twice, 0x80, kAppletTlvTwice, ""},
        {&overrun, 0x80, kAppletTlvOverrun, ""},
    };
    for (const auto& c : cases) {
        const uint8_t* value = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(
            findTlv(c.data->data(), static_cast<uint32_t>(c.data->size()), c.tag, &value, &length),
            c.expected);
        if (c.expected == kStatusOk) {
            EXPECT_EQ(utils::toHex(value, length), c.value);
        }
    }
    // 01 2C gives 300 and a single 0A gives 10. In the last row it is template 62 itself that
    // claims 9 bytes with 3 left.
    const struct {
        std::string fcp;
        Status expected;
        uint32_t size;
    } sizes[] = {
        {"6204800201 2C", kStatusOk, 300},
        {"620380010A", kStatusOk, 10},
        {"62058003010000", kAppletUnexpectedContent, 0},
        {"6203820101", kAppletTlvAbsent, 0},
        {"6209800201", kAppletTlvOverrun, 0},
    };
    for (const auto& c : sizes) {
        std::string hex = c.fcp;
        std::erase(hex, ' ');
        const Bytes fcp = utils::fromHex(hex);
        uint32_t size = 0;
        EXPECT_EQ(fcpFileSize(fcp.data(), static_cast<uint32_t>(fcp.size()), &size), c.expected)
            << c.fcp;
        // On a failure the size must still be the 0 set before the call.
        EXPECT_EQ(size, c.size);
    }
    EXPECT_TRUE(bytesEqual(flat.data(), 2, flat.data(), 2));
    EXPECT_FALSE(bytesEqual(flat.data(), 2, flat.data(), 3));
}

}  // namespace
}  // namespace kamvo
