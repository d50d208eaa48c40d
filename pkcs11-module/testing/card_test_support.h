#pragma once

// A card channel to a virtual card behind FakePcsc, for the tests of the
// transport and the commands; the Kamvo applet on one, for the applet's.

#include <gtest/gtest.h>

#include "pkcs11-module/card/card_channel.h"
#include "pkcs11-module/card/kamvo_applet.h"
#include "pkcs11-module/testing/fake_pcsc_test_support.h"

namespace kamvo::testing {

class ChannelTest : public ::testing::Test {
protected:
    void connectTo(cards::VirtualCard& card, DWORD protocol = SCARD_PROTOCOL_T0) {
        pcsc_.addReader("Reader", &card, protocol);
        ASSERT_EQ(cardConnect("Reader", protocol == SCARD_PROTOCOL_T0 ? "T0" : "T1", &channel_),
                  kStatusOk);
    }
    void TearDown() override { cardDisconnect(&channel_); }

    FakePcsc pcsc_;
    CardChannel channel_;
};

class AppletTest : public ::testing::Test {
protected:
    void connectTo(cards::VirtualCard& card) {
        pcsc_.addReader(applet_.readerName(), &card);
        ASSERT_EQ(applet_.connect(), kStatusOk);
    }
    // Before the fixture's own cards go.
    void TearDown() override { applet_.disconnect(); }

    FakePcsc pcsc_;
    KamvoApplet applet_{"Reader"};
};

}  // namespace kamvo::testing
