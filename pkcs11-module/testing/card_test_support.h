#pragma once

// A card channel to a virtual card behind FakePcsc, for the tests of the
// transport, the commands and the applet.

#include <gtest/gtest.h>

#include "pkcs11-module/card/card_channel.h"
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

}  // namespace kamvo::testing
