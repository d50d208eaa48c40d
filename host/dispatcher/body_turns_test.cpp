#include "host/dispatcher/body_turns.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace body_turns_test {

namespace {

constexpr size_t kShare = 100;
constexpr size_t kSmall = 10;

// The turns with a share of 100 bytes and small bodies up to 10, and the
// owners each round woke, in order.
class BodyTurnsTest : public ::testing::Test {
protected:
    std::vector<int> round() {
        std::vector<int> woken;
        turns_.nextRound([&](void* owner) { woken.push_back(*static_cast<int*>(owner)); });
        return woken;
    }

    // Reads what the reader may, as the connection would, and waits for more.
    void readAll(BodyTurns::ReaderId reader) {
        turns_.took(reader, turns_.allowance(reader));
        turns_.wait(reader);
    }

    BodyTurns turns_{kShare, kSmall};
    int owners_[8] = {0, 1, 2, 3, 4, 5, 6, 7};
};

TEST_F(BodyTurnsTest, ASmallBodyNeedsNoTurnAndALargeOneWaitsForItsShare) {
    EXPECT_EQ(turns_.open("https://bank.example", kSmall, &owners_[0]), 0u);
    const auto chunked = turns_.open("https://bank.example", std::nullopt, &owners_[1]);
    const auto large = turns_.open("https://bank.example", kSmall + 1, &owners_[2]);
    EXPECT_NE(chunked, 0u);
    EXPECT_NE(large, chunked);
    EXPECT_EQ(turns_.allowance(large), 0u);
    turns_.wait(large);
    turns_.wait(large);  // said again: one place
    EXPECT_EQ(round(), std::vector<int>{2});
    EXPECT_EQ(turns_.allowance(large), kShare);
    turns_.took(large, 30);
    EXPECT_EQ(turns_.allowance(large), kShare - 30);
    EXPECT_FALSE(turns_.anyWaiting());
    EXPECT_TRUE(round().empty());
}

// Each round gives every server one share, however many bodies it sends,
// and a server's bodies take its shares in turn.
TEST_F(BodyTurnsTest, EveryServerHasOneShareARoundAndItsBodiesTakeItInTurn) {
    const auto crowdA = turns_.open("https://crowd.example", 1000, &owners_[0]);
    const auto crowdB = turns_.open("https://crowd.example", 1000, &owners_[1]);
    const auto crowdC = turns_.open("https://crowd.example", 1000, &owners_[2]);
    const auto bank = turns_.open("https://bank.example", 1000, &owners_[3]);
    for (const auto reader : {crowdA, crowdB, crowdC, bank}) {
        turns_.wait(reader);
    }
    std::vector<std::vector<int>> rounds;
    for (int i = 0; i < 3; ++i) {
        rounds.push_back(round());
        for (const auto reader : {crowdA, crowdB, crowdC, bank}) {
            if (turns_.allowance(reader) > 0) {
                readAll(reader);
            }
        }
    }
    EXPECT_EQ(rounds, (std::vector<std::vector<int>>{{0, 3}, {1, 3}, {2, 3}}));
}

// A server that comes while others wait starts at the next round, behind
// none of their bodies; one whose body closed leaves the order.
TEST_F(BodyTurnsTest, ANewcomerHasTheNextRoundAndAClosedBodyLeavesTheOrder) {
    const auto crowd = turns_.open("https://crowd.example", 1000, &owners_[0]);
    const auto other = turns_.open("https://other.example", 1000, &owners_[1]);
    turns_.wait(crowd);
    turns_.wait(other);
    EXPECT_EQ(round(), (std::vector<int>{0, 1}));
    readAll(crowd);
    const auto bank = turns_.open("https://bank.example", 1000, &owners_[2]);
    turns_.wait(bank);
    turns_.close(other);  // never waited again: nothing to take back
    readAll(other);       // closed: nothing happens
    EXPECT_EQ(round(), (std::vector<int>{0, 2}));
    readAll(crowd);
    readAll(bank);
    turns_.close(crowd);
    EXPECT_EQ(round(), (std::vector<int>{2}));
    turns_.close(bank);
    EXPECT_FALSE(turns_.anyWaiting());
    EXPECT_EQ(turns_.allowance(bank), 0u);
}

// A body whose allowance is left (its client was slow) reads it before it
// waits again, and a closed waiting body is never woken.
TEST_F(BodyTurnsTest, ALeftAllowanceIsKeptAndAClosedWaitingBodyIsNeverWoken) {
    const auto slow = turns_.open("https://slow.example", 1000, &owners_[0]);
    const auto gone = turns_.open("https://gone.example", 1000, &owners_[1]);
    turns_.wait(slow);
    turns_.wait(gone);
    turns_.close(gone);
    EXPECT_EQ(round(), std::vector<int>{0});
    turns_.took(slow, 40);
    EXPECT_EQ(round(), std::vector<int>{});
    EXPECT_EQ(turns_.allowance(slow), kShare - 40);
    readAll(slow);
    EXPECT_EQ(round(), std::vector<int>{0});
    EXPECT_EQ(turns_.allowance(slow), kShare);
}

}  // namespace

}  // namespace body_turns_test
