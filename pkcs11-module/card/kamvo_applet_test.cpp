/*
 * Checks on a simulated card how the applet finds and validates its directory, how one connection
 * takes over another's selection, and how token information is read. Each test puts a card behind
 * a fake PC/SC, connects, and then selects; selection() afterwards tells the mode, the path and
 * whether the layout matched. Several tests also search the card's transcript, because the
 * commands sent show which route the applet took.
 */
#include "pkcs11-module/card/kamvo_applet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "common/hex.h"
#include "pkcs11-module/testing/card_test_support.h"
#include "tests/cards/kamvo_card.h"

namespace kamvo {
namespace {

const uint8_t* bytesOf(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

// The path as hex, four digits for each file identifier: 4B01BF11 is BF11 below 4B01.
std::string pathOf(const KamvoApplet::Selection& selection) {
    const std::span<const uint8_t> path = selection.objectDfPath();
    return utils::toHex(path.data(), path.size());
}

// Whether some command in the transcript starts with these hex digits; a prefix such as 00CA00D110
// fixes the header and the length byte.
bool sent(const cards::KamvoCard& card, const std::string& prefix) {
    const auto commands = card.transcriptHex();
    // rfind() from position 0 can match only at the very start, so this is a starts-with test.
    return std::any_of(commands.begin(), commands.end(),
                       [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
}

class AppletSelection : public testing::AppletTest {};

TEST_F(AppletSelection, FindsTheObjectDfAndItsMode) {
    const struct {
        const char* name;
        int mode;
        // The DF the object DF is placed under, or none when it lies directly under the MF.
        std::optional<uint16_t> nestUnder;
        std::string path;
        bool byName;
    } cases[] = {
        {"mode 0 under the MF", 0, std::nullopt, "BF11", false},
        {"mode 1 under the MF", 1, std::nullopt, "BF11", false},
        {"found by name below another DF", 0, uint16_t{0x4B01}, "4B01BF11", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakePcsc pcsc;
        cards::KamvoCard card(c.mode, c.nestUnder);
        pcsc.addReader("R", &card);
        KamvoApplet applet("R");
        ASSERT_EQ(applet.connect(), kStatusOk);
        ASSERT_EQ(applet.select(), kStatusOk);
        const KamvoApplet::Selection& selection = applet.selection();
        ASSERT_NE(selection.mode(), nullptr);
        EXPECT_EQ(selection.mode()->number(), static_cast<uint32_t>(c.mode));
        EXPECT_EQ(pathOf(selection), c.path);
        EXPECT_TRUE(selection.layoutChecked());
        // 00A40404 is SELECT by DF name. It has to appear when the DF is nested and must not
        // appear when the DF is found under the MF.
        EXPECT_EQ(sent(card, "00A40404"), c.byName);
        EXPECT_TRUE(selection.selected());
    }
}

// Replaces one answer of an otherwise good card per case. Each replacement ends in 9000, so it is
// the data that the applet refuses and not the card's status.
TEST_F(AppletSelection, RefusesOtherApplets) {
    const struct {
        const char* name;
        std::string rule;
        std::string answer;
        Status expected;
    } cases[] = {
        {"mode 1 flag not 01", "00CA0001", "009000", kAppletUnexpectedContent},
        {"other security attributes", "00A40804",
         "62208201388302BF11840851554F4B435331318A01058605FFFF0205FFA5038A01019000",
         kAppletUnexpectedContent},
        {"other fid", "00A40804", "62078201388302BF129000", kAppletUnexpectedContent},
        {"no DF name", "00A40804", "62078201388302BF119000", kAppletTlvAbsent},
        {"empty FCP", "00A40804", "9000", kAppletBadArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakePcsc pcsc;
        // Mode 1 throughout, since the first case replaces an answer that concerns that mode.
        cards::KamvoCard card(1);
        card.answer(c.rule, c.answer);
        pcsc.addReader("R", &card);
        KamvoApplet applet("R");
        ASSERT_EQ(applet.connect(), kStatusOk);
        EXPECT_EQ(applet.select(), c.expected);
        // Whatever the reason for the failure, no half-made selection may be left that later calls
        // would work on.
        EXPECT_FALSE(applet.selection().selected());
    }
}

TEST_F(AppletSelection, AnotherKeyDfLayoutStillSelectsButIsNotInitialised) {
    cards::KamvoCard card;
    // The user PIN object without its retry limit (A5/89).
    card.setFcp({0x051F, 0x0005},
                utils::fromHex("621B820111830200058A0105860AFFFFFF00020606FFFFFFA503870105"));
    connectTo(card);
    ASSERT_EQ(applet_.select(), kStatusOk);
    // A directory can be selected without its layout passing the check; recognised() is false in
    // that case although select() succeeded.
    EXPECT_TRUE(applet_.selection().selected());
    EXPECT_FALSE(applet_.selection().layoutChecked());
    EXPECT_FALSE(applet_.recognised());
}

// What C_InitToken and the token info do: a second applet on the token's
// reader works on the selection the token's applet made, in either mode
// (mode 1 takes the 8-byte PIN as typed, mode 0 hashes it).
TEST(KamvoApplet, ASecondConnectionWorksOnTheTokensSelection) {
    const std::string pin = "12345678";
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        testing::FakePcsc pcsc;
        cards::KamvoCard card(mode);
        pcsc.addReader("R", &card);
        KamvoApplet token("R");
        ASSERT_EQ(token.connect(), kStatusOk);
        ASSERT_EQ(token.select(), kStatusOk);
        EXPECT_TRUE(token.recognised());

        // Opened by name on the same reader, with a channel of its own.
        KamvoApplet second(token.readerName());
        ASSERT_EQ(second.connect(), kStatusOk);
        // Without the selection no PIN leaves the module.
        EXPECT_EQ(second.login(false, std::span(bytesOf(pin), 8)), kAppletBadArgument);
        // Takes the place of a select() on this connection: the login below works from the adopted
        // mode and path.
        second.adoptSelection(token.selection());
        EXPECT_EQ(second.login(false, std::span(bytesOf(pin), 8)), kStatusOk);
        EXPECT_TRUE(card.verified(0x05));
        // Closing the second connection must leave the token's own one open.
        EXPECT_EQ(second.disconnect(), kStatusOk);
        EXPECT_FALSE(second.connected());
        EXPECT_TRUE(token.connected());
    }
}

TEST(KamvoApplet, AReaderThatIsNotThereLeavesTheChannelClosed) {
    testing::FakePcsc pcsc;
    KamvoApplet applet("No Such Reader");
    EXPECT_NE(applet.connect(), kStatusOk);
    EXPECT_FALSE(applet.connected());
    // Closing a channel that never opened counts as success, so callers need not track whether
    // connect() worked.
    EXPECT_EQ(applet.disconnect(), kStatusOk);
}

class AppletInfo : public testing::AppletTest {};

TEST_F(AppletInfo, TokenDataSerialAndMemory) {
    cards::KamvoCard card;
    // Tag 80 with length 0x14, filled by the loop with the 20 letters A to T.
    Bytes tokenData = utils::fromHex("8014");
    for (int i = 0; i < 20; ++i) {
        tokenData.push_back(static_cast<uint8_t>('A' + i));
    }
    const Bytes label = utils::fromHex("811041424344454647484950515253545556");
    tokenData.insert(tokenData.end(), label.begin(), label.end());
    // Tag 83 with two bytes, read high byte first: 02 00 gives 0x0200.
    const Bytes version = utils::fromHex("83020200");
    tokenData.insert(tokenData.end(), version.begin(), version.end());
    card.setTokenData(tokenData);
    // Twelve characters, hence the 0C in the second serial command checked at the end.
    card.setSerial("KMV000000042");
    card.setMemory(0x8000, 0x1234);
    // Lowered for the user only, so a mix-up of the two counters would show: 2 for the user
    // against 10 for the officer.
    card.setTries(0x05, 2);
    connectTo(card);
    ASSERT_EQ(applet_.select(), kStatusOk);
    // The serial commands looked for below must come from readInfo(), not from the selection.
    card.clearTranscript();
    TokenData data;
    ASSERT_EQ(applet_.readInfo(&data), kStatusOk);
    EXPECT_EQ(data.model, "ABCDEFGHIJKLMNO");  // a longer value keeps its first 15 bytes
    EXPECT_EQ(data.label, "ABCDEFGHIPQRSTUV");
    EXPECT_EQ(data.version, 0x0200);
    EXPECT_EQ(data.serialNumber, "KMV000000042");
    EXPECT_EQ(data.manufacturer, "Brastelon");
    EXPECT_EQ(data.totalMemory, 0x8000u);
    EXPECT_EQ(data.freeMemory, 0x1234u);
    EXPECT_EQ(data.userTries, 2u);
    EXPECT_EQ(data.soTries, 10u);
    EXPECT_EQ(data.pinChangedFlag, 1u);
    // The serial was asked with Le 10, then with the length the card named.
    EXPECT_TRUE(sent(card, "00CA00D110"));
    EXPECT_TRUE(sent(card, "00CA00D10C"));
}

}  // namespace
}  // namespace kamvo
