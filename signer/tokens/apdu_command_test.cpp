#include "signer/tokens/apdu_command.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/hex.h"
#include "signer/tokens/apdu_tlv.h"

namespace apdu_command_test {

namespace {

std::string request(const apdu::Command& command) {
    return utils::toHex(command.getRequest());
}

TEST(ApduCommand, SerialisesEachCase) {
    EXPECT_EQ(request(apdu::Command(0x00, 0xB0, 0x00, 0x10, int16_t{240})), "00B00010F0");
    EXPECT_EQ(request(apdu::Command(0x00, 0xB0, 0x00, 0x10, int16_t{256})), "00B0001000");
    EXPECT_EQ(request(apdu::Command(0x00, 0x44, 0x00, 0x00)), "00440000");
    EXPECT_EQ(request(apdu::Command(0x00, 0xA4, 0x04, 0x0C, Bytes{0xD0, 0x01})), "00A4040C02D001");
    EXPECT_EQ(request(apdu::Command(0x00, 0xA4, 0x04, 0x00, Bytes{0xD0, 0x01}, 0)),
              "00A4040002D00100");
    // Empty data means no Lc at all, also when Le follows.
    EXPECT_EQ(request(apdu::Command(0x00, 0xC0, 0x00, 0x00, Bytes{}, 0x10)), "00C0000010");
}

TEST(ApduCommand, LongDataTakesThreeByteLcAndTwoByteLe) {
    const Bytes data(300, 0xAB);
    const Bytes sent = apdu::Command(0x80, 0x2A, 0x9E, 0x9A, data, 0).getRequest();
    ASSERT_EQ(sent.size(), 4u + 3 + 300 + 2);
    EXPECT_EQ(utils::toHex(Bytes(sent.begin(), sent.begin() + 7)), "802A9E9A00012C");
    EXPECT_EQ(utils::toHex(Bytes(sent.end() - 2, sent.end())), "0000");
    EXPECT_THROW(apdu::Command(0, 0xD6, 0, 0, Bytes(65536)).getRequest(), std::invalid_argument);
}

TEST(ApduCommand, ParsesHexText) {
    const apdu::Command plain("00a4040c02d001");
    EXPECT_EQ(plain.cla(), 0x00);
    EXPECT_EQ(plain.ins(), 0xA4);
    EXPECT_EQ(plain.p1(), 0x04);
    EXPECT_EQ(plain.p2(), 0x0C);
    EXPECT_EQ(plain.data(), (Bytes{0xD0, 0x01}));
    EXPECT_EQ(plain.le(), apdu::Command::kNoLe);

    const apdu::Command withLe("00A4040C02D00100");
    EXPECT_EQ(withLe.data(), (Bytes{0xD0, 0x01}));
    EXPECT_EQ(withLe.le(), 0);
    EXPECT_EQ(apdu::Command("80CA0189").getRequest(), utils::fromHex("80CA0189"));
}

TEST(ApduCommand, RefusesMalformedText) {
    struct Case {
        const char* text;
        const char* message;
    };
    for (const Case& c : {Case{"00A404", "Команда APDU должна быть не менее 4 байт"},
                          Case{"00A4040C02D0", "Некорректный размер данных APDU команды"},
                          Case{"00A4040C02D0010000", "Некорректный размер данных APDU команды"}}) {
        try {
            apdu::Command command(c.text);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
    EXPECT_THROW(apdu::Command("00A4040"), std::invalid_argument);  // odd length
    EXPECT_THROW(apdu::Command("00A4040X"), std::invalid_argument);
}

TEST(ApduTlv, LengthIsOneByteUpTo255ThenThreeBytes) {
    EXPECT_EQ(utils::toHex(apdu::Tlv(0x81, Bytes(2, 0x11)).encode()), "81021111");
    const Bytes of200 = apdu::Tlv(0x81, Bytes(200, 0)).encode();
    EXPECT_EQ(utils::toHex(Bytes(of200.begin(), of200.begin() + 2)), "81C8");
    EXPECT_EQ(of200.size(), 202u);
    const Bytes of300 = apdu::Tlv(0x81, Bytes(300, 0)).encode();
    EXPECT_EQ(utils::toHex(Bytes(of300.begin(), of300.begin() + 4)), "8100012C");
    EXPECT_EQ(of300.size(), 304u);
}

}  // namespace

}  // namespace apdu_command_test
