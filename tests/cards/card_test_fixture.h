#pragma once

// Test fixture for tests that talk to a simulated card through PC/SC: makes
// sure the shared pcscd runs, names the reader of the first vpcd slot, and
// plugs the test's SimulatedCard into it on insertCard(). The card leaves the
// reader when the test ends.

#include <gtest/gtest.h>

#include <string>

#include "tests/cards/pcscd_service.h"
#include "tests/cards/simulated_card.h"
#include "tests/cards/vpcd_client.h"

namespace cards {

class VirtualCardTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Connects the card to vpcd and waits until PC/SC reports it present.
    void insertCard();
    // Pulls the card out and waits until PC/SC reports the reader empty.
    void removeCard();

    const std::string& readerName() const { return reader_; }

    SimulatedCard card_;
    VpcdClient client_{card_, PcscdService::instance().firstPort()};

private:
    std::string reader_;
};

}  // namespace cards
