#include "pkcs11-module/card/kamvo_applet.h"

#include <gtest/gtest.h>

#include <string>

#include "pkcs11-module/testing/fake_pcsc_test_support.h"
#include "tests/cards/kamvo_card.h"

namespace kamvo {
namespace {

const uint8_t* bytesOf(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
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

        KamvoApplet second(token.readerName());
        ASSERT_EQ(second.connect(), kStatusOk);
        // Without the selection no PIN leaves the module.
        EXPECT_EQ(second.login(false, bytesOf(pin), 8), kAppletBadArgument);
        second.adoptSelection(token.state());
        EXPECT_EQ(second.login(false, bytesOf(pin), 8), kStatusOk);
        EXPECT_TRUE(card.verified(0x05));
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
    EXPECT_EQ(applet.disconnect(), kStatusOk);
}

}  // namespace
}  // namespace kamvo
