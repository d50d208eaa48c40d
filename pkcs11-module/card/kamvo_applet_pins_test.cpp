/*
 * Runs the applet's PIN operations against a simulated card: login, logout, retry counters, the
 * user's PIN change and PIN setting by the security officer. Some tests use the fixture's applet
 * through select() and login(); others build a reader, card and applet per case so that one body
 * covers both modes. The order is connect, select, then PIN commands, and results are checked both
 * in the returned status and in the state the card reports.
 */
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <span>
#include <string>

#include "common/hex.h"
#include "pkcs11-module/card/apdu_commands.h"
#include "pkcs11-module/card/kamvo_applet.h"
#include "pkcs11-module/testing/card_test_support.h"
#include "tests/cards/kamvo_card.h"

namespace kamvo {
namespace {

class AppletPins : public testing::AppletTest {
protected:
    void select(cards::KamvoCard& card) {
        connectTo(card);
        ASSERT_EQ(applet_.select(), kStatusOk);
        // Drops the commands of the selection, so the transcript holds only what the test itself
        // causes.
        card.clearTranscript();
    }
    Status login(const std::string& pin, bool so = false) {
        return applet_.login(so,
                             std::span(reinterpret_cast<const uint8_t*>(pin.data()), pin.size()));
    }
};

TEST_F(AppletPins, ReferenceDataIsTheHashOfThePinOrAnEightBytePinItself) {
    const struct {
        int mode;
        std::string pin;
        // Only mode 1 with exactly eight bytes sends the PIN as typed; six bytes in mode 1, and
        // any PIN here in mode 0, even an empty one, go out digested.
        bool digested;
    } cases[] = {{0, "12345678", true}, {1, "12345678", false}, {1, "123456", true}, {0, "", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " '" + c.pin + "'");
        testing::FakePcsc pcsc;
        cards::KamvoCard card(c.mode);
        card.setUserPin(c.pin);
        pcsc.addReader("R", &card);
        KamvoApplet applet("R");
        ASSERT_EQ(applet.connect(), kStatusOk);
        ASSERT_EQ(applet.select(), kStatusOk);
        card.clearTranscript();
        EXPECT_EQ(applet.login(false, std::span(reinterpret_cast<const uint8_t*>(c.pin.data()),
                                                c.pin.size())),
                  kStatusOk);
        // The last command sent must be the VERIFY, so nothing may talk to the card between
        // login() and here.
        const std::string verify = card.transcriptHex().back();
        // Ten hex digits are the five header bytes 00 20 00 05 08; the rest is the reference data,
        // eight bytes long whatever the PIN's length.
        const std::string sentData = verify.substr(10);
        EXPECT_EQ(verify.substr(0, 10), "0020000508");
        EXPECT_EQ(sentData == utils::toHex(Bytes(c.pin.begin(), c.pin.end())), !c.digested);
        EXPECT_EQ(sentData, utils::toHex(card.referenceData(c.pin)));
    }
}

TEST_F(AppletPins, WrongPinsCountDownAndCountersAreRead) {
    cards::KamvoCard card;
    card.setTries(0x05, 3);
    select(card);
    // The low digit of 63Cx is the number of tries left: 3 were set, one wrong PIN leaves 2, and
    // the counter read below agrees.
    EXPECT_EQ(login("000000"), statusOf(0x63C2));
    uint32_t user = 0;
    uint32_t so = 0;
    EXPECT_EQ(applet_.readPinCounters(&user, &so), kStatusOk);
    EXPECT_EQ(user, 2u);
    EXPECT_EQ(so, 10u);
    EXPECT_EQ(login("12345678"), kStatusOk);
    EXPECT_TRUE(card.verified(0x05));
    EXPECT_EQ(login("87654321", true), kStatusOk);
    EXPECT_EQ(applet_.logout(), kStatusOk);
    EXPECT_FALSE(card.verified(0x05));
    EXPECT_FALSE(card.verified(0x07));

    // With no tries left even the right PIN is answered with 6983, and the counters report the
    // same status.
    card.setTries(0x07, 0);
    EXPECT_EQ(login("87654321", true), statusOf(0x6983));
    EXPECT_EQ(applet_.readPinCounters(&user, &so), statusOf(0x6983));
    // A default span has a null data pointer, whereas the empty PIN of the first test points into
    // a real string and is accepted there.
    EXPECT_EQ(applet_.login(false, {}), statusOf(CKR_ARGUMENTS_BAD));
    // With an empty selection the same call gives another status: the missing selection is
    // reported ahead of the missing PIN.
    applet_.adoptSelection(KamvoApplet::Selection{});
    EXPECT_EQ(applet_.login(false, {}), kAppletBadArgument);
}

TEST_F(AppletPins, ChangeByTheUserAndInitialisationByTheSecurityOfficer) {
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        testing::FakePcsc pcsc;
        cards::KamvoCard card(mode);
        // Starts at 0 so that the user's change below can be seen raising it to 1.
        card.setPinChangedFlag(0);
        card.addKeyFile(0);
        card.addObjectFile(0xD101, Bytes(10, 1));
        pcsc.addReader("R", &card);
        KamvoApplet applet("R");
        ASSERT_EQ(applet.connect(), kStatusOk);
        ASSERT_EQ(applet.select(), kStatusOk);
        const std::string oldPin = "12345678";
        const std::string newPin = "1111";
        const auto bytes = [](const std::string& s) {
            return reinterpret_cast<const uint8_t*>(s.data());
        };
        const auto pin = [&](const std::string& s) { return std::span(bytes(s), s.size()); };
        ASSERT_EQ(applet.setUserPin(false, {pin(oldPin), pin(newPin)}), kStatusOk);
        EXPECT_EQ(card.pinChangedFlag(), 1);
        // Changing the PIN does not leave the user logged in; the new PIN has to be presented
        // next.
        EXPECT_FALSE(card.verified(0x05));
        EXPECT_EQ(applet.login(false, pin(newPin)), kStatusOk);

        // The security officer sets a new PIN: keys deactivated, objects gone
        // (but the flag file of mode 1), flag cleared, the PIN state forgotten.
        const std::string soPin = "87654321";
        ASSERT_EQ(applet.login(true, pin(soPin)), kStatusOk);
        // Lowers the counter from its full value, so that the 10 expected below proves the reset.
        card.setTries(0x05, 4);
        // The old PIN stays empty here: the officer's login just before stands in for knowing it.
        ASSERT_EQ(applet.setUserPin(true, {{}, pin(oldPin)}), kStatusOk);
        EXPECT_FALSE(card.keyFileActive(0));
        EXPECT_FALSE(card.hasObjectFile(0xD101));
        EXPECT_EQ(card.hasObjectFile(0xC007), mode == 1);
        EXPECT_EQ(card.pinChangedFlag(), 0);
        EXPECT_EQ(card.tries(0x05), 10);
        EXPECT_FALSE(card.verified(0x05));
        EXPECT_EQ(applet.login(false, pin(oldPin)), kStatusOk);

        ASSERT_EQ(applet.setSoPin({pin(soPin), pin(newPin)}), kStatusOk);
        EXPECT_EQ(applet.login(true, pin(newPin)), kStatusOk);
    }
}

}  // namespace
}  // namespace kamvo
