#include "tests/cards/card_file_system.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tests/cards/simulated_card.h"

namespace cards {
namespace {

std::string send(SimulatedCard& card, const std::string& hex) {
    return utils::toHex(card.transmit(utils::fromHex(hex)).value());
}

TEST(CardFileSystem, SelectsByIdNameAndPathAndAnswersFcpOnlyWhenAsked) {
    SimulatedCard card;
    card.withFiles([](CardFileSystem& fs) {
        CardFile& df = fs.addDf(0xD001, "KEYS");
        fs.addEf(0x0101, {1, 2, 3}, &df);
    });
    EXPECT_EQ(send(card, "00A4040C044B455953"), "9000");
    EXPECT_EQ(send(card, "00A4000C020101"), "9000");
    EXPECT_EQ(send(card, "00B0000002"), "01029000");
    EXPECT_EQ(send(card, "00A4080C04D0010101"), "9000");
    EXPECT_EQ(send(card, "00A4080C04D0010102"), "6A82");
    EXPECT_EQ(send(card, "00A4000C02FFFF"), "6A82");
    EXPECT_EQ(send(card, "00A40004023F00"),
              "62078201388302"
              "3F00"
              "9000");
}

TEST(CardFileSystem, CreatedFilesKeepTheirTemplateAndContent) {
    SimulatedCard card;
    // DF F000 "CPCSP", then an EF 0100 of 4 bytes inside it.
    EXPECT_EQ(send(card,
                   "00E0000010620E8201388302F0008405435043535"
                   "0"),
              "9000");
    EXPECT_EQ(send(card,
                   "00E000000C620A800104820101830201"
                   "00"),
              "9000");
    EXPECT_EQ(send(card, "00D0000004A1B2C3D4"), "9000");
    EXPECT_EQ(send(card, "00D6000205FFFFFFFFFF"), "6B00");  // beyond tag 80
    EXPECT_EQ(send(card, "00A4040C054350435350"), "9000");
    EXPECT_EQ(send(card, "00A40004020100"), "620A800104820101830201009000");
    EXPECT_EQ(send(card, "00B0000000"), "A1B2C3D49000");
    EXPECT_EQ(send(card, "00B0000500"), "6B00");
    EXPECT_EQ(send(card, "00A4040C054350435350"), "9000");
    EXPECT_EQ(send(card, "00E000000C620A80010482010183020100"), "6A89");
    EXPECT_EQ(send(card, "00E40000020100"), "9000");
    EXPECT_EQ(send(card, "00E40000020100"), "6A82");
}

TEST(CardFileSystem, FreeMemoryIsTag81OfTheMasterFileProprietaryTemplate) {
    SimulatedCard card;
    card.withFiles([](CardFileSystem& fs) { fs.setFreeMemory(0x4001); });
    EXPECT_EQ(send(card, "00A40004023F00"), "620D82013883023F00A504810240019000");
}

TEST(SimulatedCard, RecordsCommandsAndAppliesInjectionsBeforeTheTable) {
    SimulatedCard card;
    card.answer("80CA", "0102039000");
    card.injectStatusWord(0x6982, startsWithHex("80CA0001"));
    EXPECT_EQ(send(card, "80CA000100"), "6982");
    EXPECT_EQ(send(card, "80CA000100"), "0102039000");
    EXPECT_EQ(send(card, "80CB000000"), "6D00");
    card.removeOn(startsWithHex("0084"));
    EXPECT_FALSE(card.transmit(utils::fromHex("0084000008")).has_value());
    EXPECT_EQ(card.transcriptHex(),
              (std::vector<std::string>{"80CA000100", "80CA000100", "80CB000000", "0084000008"}));
}

}  // namespace
}  // namespace cards
