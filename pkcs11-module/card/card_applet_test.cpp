/*
 * Drives applet selection, PIN handling and token reading through a real CardChannel against a
 * simulated Kamvo card, then checks the returned status, the AppletState, the card's own state and
 * the commands it recorded. A case connects a channel and selects the applet first, because the
 * PIN and token calls work from the state that selection fills. Tests that loop over cases build a
 * new reader, card, channel and state each time, so no retry counter, login or transcript carries
 * over.
 */
#include "pkcs11-module/card/card_applet.h"

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <string>

#include "common/hex.h"
#include "pkcs11-module/card/apdu_commands.h"
#include "pkcs11-module/testing/card_test_support.h"
#include "tests/cards/kamvo_card.h"

namespace kamvo {
namespace {

// The path sits at the end of the 32-byte array, so the start is 32 minus the length: BF11 has
// length 2 and is read from bytes 30 and 31, 4B01BF11 from bytes 28 to 31.
std::string pathOf(const AppletState& state) {
    return utils::toHex(state.objectDfPath.data() + kObjectDfPathCapacity - state.pathLength,
                        state.pathLength);
}

// True when a recorded command starts with the prefix; rfind with position 0 can only match at the
// start, so the same digits inside a command's data do not count.
bool sent(const cards::KamvoCard& card, const std::string& prefix) {
    const auto commands = card.transcriptHex();
    return std::any_of(commands.begin(), commands.end(),
                       [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
}

class AppletSelection : public testing::ChannelTest {};

TEST_F(AppletSelection, FindsTheObjectDfAndItsMode) {
    const struct {
        const char* name;
        int mode;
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
        CardChannel channel;
        ASSERT_EQ(cardConnect("R", "T0", &channel), kStatusOk);
        AppletState state;
        ASSERT_EQ(tokenSelectApplet(&channel, &state), kStatusOk);
        ASSERT_NE(state.mode, nullptr);
        EXPECT_EQ(state.mode->number(), static_cast<uint32_t>(c.mode));
        EXPECT_EQ(pathOf(state), c.path);
        EXPECT_TRUE(state.layoutChecked);
        // SELECT by DF name (P1 04) must appear for the nested DF and must be absent when the DF
        // lies directly under the MF, so this also pins down that the name search is only a
        // fallback.
        EXPECT_EQ(sent(card, "00A40404"), c.byName);
        EXPECT_TRUE(state.selected);
        cardDisconnect(&channel);
    }
}

TEST_F(AppletSelection, RefusesOtherApplets) {
    // Each case replaces one answer of an otherwise valid mode 1 card. The FCP with id BF12 has no
    // name either, yet it must give unexpected content and not kTlvAbsent, which fixes the order:
    // the id is checked before the name.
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
        {"no DF name", "00A40804", "62078201388302BF119000", kTlvAbsent},
        {"empty FCP", "00A40804", "9000", kAppletBadArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakePcsc pcsc;
        cards::KamvoCard card(1);
        card.answer(c.rule, c.answer);
        pcsc.addReader("R", &card);
        CardChannel channel;
        ASSERT_EQ(cardConnect("R", "T0", &channel), kStatusOk);
        AppletState state;
        EXPECT_EQ(tokenSelectApplet(&channel, &state), c.expected);
        // A refused applet must leave selected false, since that flag is what permits PINs to be
        // sent.
        EXPECT_FALSE(state.selected);
        cardDisconnect(&channel);
    }
}

// A mismatch in the key DF is reported only through layoutChecked and the selection still
// succeeds, whereas a mismatch in the object DF ends it with an error.
TEST_F(AppletSelection, AnotherKeyDfLayoutStillSelectsButIsNotInitialised) {
    cards::KamvoCard card;
    // The user PIN object without its retry limit (A5/89).
    card.setFcp({0x051F, 0x0005},
                utils::fromHex("621B820111830200058A0105860AFFFFFF00020606FFFFFFA503870105"));
    connectTo(card);
    AppletState state;
    ASSERT_EQ(tokenSelectApplet(&channel_, &state), kStatusOk);
    EXPECT_TRUE(state.selected);
    EXPECT_FALSE(state.layoutChecked);
}

class AppletPins : public testing::ChannelTest {
protected:
    // Clears the transcript last, so later checks see only the commands sent after selection.
    // Prepare what selection itself should read before calling this.
    void select(cards::KamvoCard& card) {
        connectTo(card);
        ASSERT_EQ(tokenSelectApplet(&channel_, &state_), kStatusOk);
        card.clearTranscript();
    }
    // An empty string still gives a non-null pointer, so login("") means a PIN of length 0, which
    // is not the same as passing nullptr.
    Status login(const std::string& pin, bool so = false) {
        return tokenLogin(&channel_, &state_, so, reinterpret_cast<const uint8_t*>(pin.data()),
                          static_cast<uint32_t>(pin.size()));
    }
    AppletState state_{};
};

TEST_F(AppletPins, ReferenceDataIsTheHashOfThePinOrAnEightBytePinItself) {
    const struct {
        int mode;
        std::string pin;
        // Mode 0 digests even an 8-byte PIN; mode 1 digests every length but 8. The empty PIN is
        // valid input and is hashed like the others.
        bool digested;
    } cases[] = {{0, "12345678", true}, {1, "12345678", false}, {1, "123456", true}, {0, "", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " '" + c.pin + "'");
        testing::FakePcsc pcsc;
        cards::KamvoCard card(c.mode);
        card.setUserPin(c.pin);
        pcsc.addReader("R", &card);
        CardChannel channel;
        ASSERT_EQ(cardConnect("R", "T0", &channel), kStatusOk);
        AppletState state;
        ASSERT_EQ(tokenSelectApplet(&channel, &state), kStatusOk);
        card.clearTranscript();
        EXPECT_EQ(
            tokenLogin(&channel, &state, false, reinterpret_cast<const uint8_t*>(c.pin.data()),
                       static_cast<uint32_t>(c.pin.size())),
            kStatusOk);
        const std::string verify = card.transcriptHex().back();
        // The first 10 hex digits are the five header bytes 00 20 00 05 08: VERIFY, reference 05
        // for the user PIN, 8 bytes of data. The reference data follows.
        const std::string sentData = verify.substr(10);
        EXPECT_EQ(verify.substr(0, 10), "0020000508");
        // The data equals the typed bytes exactly when no digest is expected: in mode 1 "12345678"
        // goes out as 3132333435363738, in mode 0 it must differ.
        EXPECT_EQ(sentData == utils::toHex(Bytes(c.pin.begin(), c.pin.end())), !c.digested);
        EXPECT_EQ(sentData, utils::toHex(card.referenceData(c.pin)));
        cardDisconnect(&channel);
    }
}

TEST_F(AppletPins, WrongPinsCountDownAndCountersAreRead) {
    cards::KamvoCard card;
    card.setTries(0x05, 3);
    select(card);
    // Three tries less one wrong PIN leaves two, which the card reports in the low digit of 63C2.
    EXPECT_EQ(login("000000"), statusOf(0x63C2));
    uint32_t user = 0;
    uint32_t so = 0;
    EXPECT_EQ(cardReadPinCounters(&channel_, &user, &so), kStatusOk);
    EXPECT_EQ(user, 2u);
    EXPECT_EQ(so, 10u);
    EXPECT_EQ(login("12345678"), kStatusOk);
    EXPECT_TRUE(card.verified(0x05));
    EXPECT_EQ(login("87654321", true), kStatusOk);
    EXPECT_EQ(cardLogout(&channel_), kStatusOk);
    EXPECT_FALSE(card.verified(0x05));
    EXPECT_FALSE(card.verified(0x07));

    card.setTries(0x07, 0);
    EXPECT_EQ(login("87654321", true), statusOf(0x6983));
    // A blocked security officer PIN makes the whole counter read fail with 6983, although the
    // user PIN is not blocked.
    EXPECT_EQ(cardReadPinCounters(&channel_, &user, &so), statusOf(0x6983));
    EXPECT_EQ(tokenLogin(&channel_, &state_, false, nullptr, 0), statusOf(CKR_ARGUMENTS_BAD));
    // With a null PIN in both calls, the unselected state gives a different error from the
    // selected one, so the state is checked before the PIN.
    AppletState none{};
    EXPECT_EQ(tokenLogin(&channel_, &none, false, nullptr, 0), kAppletBadArgument);
}

TEST_F(AppletPins, ChangeByTheUserAndInitialisationByTheSecurityOfficer) {
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        testing::FakePcsc pcsc;
        cards::KamvoCard card(mode);
        card.setPinChangedFlag(0);
        card.addKeyFile(0);
        card.addObjectFile(0xD101, Bytes(10, 1));
        pcsc.addReader("R", &card);
        CardChannel channel;
        ASSERT_EQ(cardConnect("R", "T0", &channel), kStatusOk);
        AppletState state;
        ASSERT_EQ(tokenSelectApplet(&channel, &state), kStatusOk);
        const std::string oldPin = "12345678";
        // Four characters are hashed in both modes while the 8-byte old PIN goes as typed in mode
        // 1, so there one change mixes both forms of reference data.
        const std::string newPin = "1111";
        const auto bytes = [](const std::string& s) {
            return reinterpret_cast<const uint8_t*>(s.data());
        };
        const auto pin = [&](const std::string& s) { return std::span(bytes(s), s.size()); };
        ASSERT_EQ(tokenSetUserPin(&channel, &state, false, {pin(oldPin), pin(newPin)}), kStatusOk);
        EXPECT_EQ(card.pinChangedFlag(), 1);
        EXPECT_FALSE(card.verified(0x05));
        EXPECT_EQ(tokenLogin(&channel, &state, false, bytes(newPin), 4), kStatusOk);

        // The security officer sets a new PIN: keys deactivated, objects gone
        // (but the flag file of mode 1), flag cleared, the PIN state forgotten.
        const std::string soPin = "87654321";
        ASSERT_EQ(tokenLogin(&channel, &state, true, bytes(soPin), 8), kStatusOk);
        // Lowered from 10 so that the reset of the retry counter can be seen.
        card.setTries(0x05, 4);
        ASSERT_EQ(tokenSetUserPin(&channel, &state, true, {{}, pin(oldPin)}), kStatusOk);
        EXPECT_FALSE(card.keyFileActive(0));
        EXPECT_FALSE(card.hasObjectFile(0xD101));
        EXPECT_EQ(card.hasObjectFile(0xC007), mode == 1);
        EXPECT_EQ(card.pinChangedFlag(), 0);
        EXPECT_EQ(card.tries(0x05), 10);
        EXPECT_FALSE(card.verified(0x05));
        EXPECT_EQ(tokenLogin(&channel, &state, false, bytes(oldPin), 8), kStatusOk);

        ASSERT_EQ(tokenSetSoPin(&channel, &state, {pin(soPin), pin(newPin)}), kStatusOk);
        EXPECT_EQ(tokenLogin(&channel, &state, true, bytes(newPin), 4), kStatusOk);
        cardDisconnect(&channel);
    }
}

TEST_F(AppletPins, TokenDataSerialAndMemory) {
    cards::KamvoCard card;
    Bytes tokenData = utils::fromHex("8014");
    for (int i = 0; i < 20; ++i) {
        tokenData.push_back(static_cast<uint8_t>('A' + i));
    }
    // The label bytes run 41 to 49 and then 50 to 56, hence "ABCDEFGHI" followed by "PQRSTUV". All
    // 16 are kept, so the 15-byte cut of the model does not apply here.
    const Bytes label = utils::fromHex("811041424344454647484950515253545556");
    tokenData.insert(tokenData.end(), label.begin(), label.end());
    const Bytes version = utils::fromHex("83020200");
    tokenData.insert(tokenData.end(), version.begin(), version.end());
    card.setTokenData(tokenData);
    // Twelve characters, 0x0C, fewer than the 16 first asked for, which forces the second request.
    card.setSerial("KMV000000042");
    card.setMemory(0x8000, 0x1234);
    card.setTries(0x05, 2);
    select(card);
    TokenData data;
    ASSERT_EQ(tokenReadInfo(&channel_, &data, &state_), kStatusOk);
    EXPECT_EQ(data.model, "ABCDEFGHIJKLMNO");  // a longer value keeps its first 15 bytes
    EXPECT_EQ(data.label, "ABCDEFGHIPQRSTUV");
    EXPECT_EQ(data.version, 0x0200);
    EXPECT_EQ(data.serialNumber, "KMV000000042");
    EXPECT_EQ(data.manufacturer, "Brastelon");
    EXPECT_EQ(data.totalMemory, 0x8000u);
    EXPECT_EQ(data.freeMemory, 0x1234u);
    EXPECT_EQ(data.userTries, 2u);
    EXPECT_EQ(data.soTries, 10u);
    // Nothing here sets the flag, so 1 is the simulated card's starting value; the PIN change test
    // therefore sets it to 0 first.
    EXPECT_EQ(data.pinChangedFlag, 1u);
    // The serial was asked with Le 10, then with the length the card named.
    EXPECT_TRUE(sent(card, "00CA00D110"));
    EXPECT_TRUE(sent(card, "00CA00D10C"));
}

}  // namespace
}  // namespace kamvo
