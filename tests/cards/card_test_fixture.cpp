#include "tests/cards/card_test_fixture.h"

namespace cards {

void VirtualCardTest::SetUp() {
    PcscdService& service = PcscdService::instance();
    reader_ = service.readerName(client_.port());
    // A card left behind by an earlier test must be gone before this one.
    ASSERT_TRUE(PcscdService::waitForCard(reader_, false))
        << "reader " << reader_ << " still shows a card";
}

void VirtualCardTest::TearDown() {
    removeCard();
}

void VirtualCardTest::insertCard() {
    client_.insert();
    ASSERT_TRUE(PcscdService::waitForCard(reader_, true))
        << "PC/SC did not see the simulated card in " << reader_ << ": " << client_.lastError();
}

void VirtualCardTest::removeCard() {
    client_.remove();
    EXPECT_TRUE(PcscdService::waitForCard(reader_, false))
        << "PC/SC still shows the card in " << reader_;
}

}  // namespace cards
