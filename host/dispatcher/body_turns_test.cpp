#include "host/dispatcher/body_turns.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace body_turns_test {

namespace {

constexpr size_t kChunk = 512 * 1024;
constexpr size_t kMiB = 1024 * 1024;

// The turns with chunks of 512 KiB, a round of atOnce of them, and the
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

    BodyTurns turns_{kChunk, 4};
    int owners_[8] = {0, 1, 2, 3, 4, 5, 6, 7};
};

TEST_F(BodyTurnsTest, ASmallBodyNeedsNoTurnAndALargeOneWaitsForItsChunk) {
    EXPECT_EQ(turns_.open("https://bank.example", BodyTurns::kSmallBody, &owners_[0]), 0u);
    const auto chunked = turns_.open("https://bank.example", std::nullopt, &owners_[1]);
    const auto large = turns_.open("https://bank.example", kChunk + 100, &owners_[2]);
    EXPECT_NE(chunked, 0u);
    EXPECT_NE(large, chunked);
    EXPECT_EQ(turns_.allowance(large), 0u);
    turns_.wait(large);
    turns_.wait(large);  // said again: one place
    EXPECT_EQ(round(), std::vector<int>{2});
    EXPECT_EQ(turns_.allowance(large), kChunk);
    turns_.took(large, kChunk - 30);
    EXPECT_EQ(turns_.allowance(large), 30u);
    EXPECT_FALSE(turns_.anyWaiting());
    EXPECT_TRUE(round().empty());
    EXPECT_EQ(turns_.allowance(large), 0u);
    // What is left of a body of known length is all its last chunk holds.
    turns_.wait(large);
    EXPECT_EQ(round(), std::vector<int>{2});
    EXPECT_EQ(turns_.allowance(large), 130u);
}

// A round hands out at most its chunks, one to a server however many
// bodies it sends; those left over go first in the next round.
TEST_F(BodyTurnsTest, ARoundHandsOutAtMostItsChunksOneToAServer) {
    std::vector<BodyTurns::ReaderId> readers;
    for (int i = 0; i < 6; ++i) {
        readers.push_back(
            turns_.open("https://crowd" + std::to_string(i) + ".example", 10 * kMiB, &owners_[i]));
    }
    readers.push_back(turns_.open("https://crowd0.example", 10 * kMiB, &owners_[6]));
    for (const auto reader : readers) {
        turns_.wait(reader);
    }
    EXPECT_EQ(round(), (std::vector<int>{0, 1, 2, 3}));
    for (int i = 0; i < 4; ++i) {
        readAll(readers[i]);
    }
    // Those that read were served beyond the average: 4 and 5 first, then
    // crowd0's other body (its server's read is shared by its bodies).
    EXPECT_EQ(round(), (std::vector<int>{4, 5, 6, 1}));
}

// Among those eligible the one whose chunk ends first goes first (a body
// whose last chunk is short), and one that read beyond its share waits for
// those behind it, whichever came to wait first.
TEST_F(BodyTurnsTest, TheEligibleWithTheEarliestDeadlineGoesFirst) {
    BodyTurns one{kChunk, 1};
    std::vector<int> order;
    const auto wake = [&](void* owner) { order.push_back(*static_cast<int*>(owner)); };
    const auto ahead = one.open("https://ahead.example", 10 * kMiB, &owners_[0]);
    const auto shortLeft = one.open("https://short.example", kChunk / 2 + kChunk / 4, &owners_[1]);
    const auto behind = one.open("https://behind.example", 10 * kMiB, &owners_[2]);
    one.took(shortLeft, kChunk / 2);  // its client sent at once
    one.took(ahead, kChunk);
    one.took(ahead, kChunk / 2);  // half a chunk beyond the others
    for (const auto reader : {ahead, shortLeft, behind}) {
        one.wait(reader);
    }
    EXPECT_LT(one.lagOf("https://ahead.example"), 0);
    EXPECT_GT(one.lagOf("https://behind.example"), 0);
    for (int i = 0; i < 3; ++i) {
        one.nextRound(wake);
    }
    // Of 2 chunks read, the share is two thirds of one. short: half a
    // chunk read and a quarter left, its deadline at three quarters; behind:
    // nothing read, a whole chunk to read, its deadline at one; ahead: one
    // and a half read, beyond its share.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
}

// The crowd: servers each sending one large body after another, read as
// fast as the turns allow. A newcomer's small body is read as it comes; its
// larger bodies are read whole while every crowd server reads at most one
// chunk per chunk of the newcomer's (and one more for the lag a server may
// have), however large the crowd and whenever the newcomer comes.
TEST(BodyTurnsCrowd, ANewcomersBodyWaitsForAboutOneChunkOfEachServer) {
    struct Case {
        size_t crowd;
        size_t atOnce;
        size_t newcomerBody;
        int comesAfterRounds;
    };
    const Case cases[] = {
        {1, 4, kMiB, 3},         {7, 1, kMiB, 10},    {40, 4, kMiB, 57},
        {40, 4, kChunk / 2, 33}, {100, 8, kMiB, 120}, {100, 1, 3 * kMiB + 1, 999},
        {40, 4, 16 * kMiB, 200},
    };
    for (const Case& c : cases) {
        BodyTurns turns(kChunk, c.atOnce);
        struct Body {
            std::string server;
            BodyTurns::ReaderId reader = 0;
            uint64_t left = 0;
        };
        std::vector<Body> bodies(c.crowd + 1);
        std::map<size_t, size_t> readByCrowd;
        const auto start = [&](size_t index, uint64_t size) {
            Body& body = bodies[index];
            body.reader = turns.open(body.server, size, &bodies[index]);
            body.left = size;
            turns.wait(body.reader);
        };
        for (size_t i = 0; i < c.crowd; ++i) {
            bodies[i].server = "https://crowd" + std::to_string(i) + ".example";
            start(i, 16 * kMiB);
        }
        Body& newcomer = bodies[c.crowd];
        newcomer.server = "https://bank.example";
        size_t crowdReadBeforeWhole = 0;
        bool newcomerCame = false;
        for (int round = 0; round < 100000 && (!newcomerCame || newcomer.left > 0); ++round) {
            if (round == c.comesAfterRounds) {
                EXPECT_EQ(turns.open(newcomer.server, BodyTurns::kSmallBody, &newcomer), 0u);
                start(c.crowd, c.newcomerBody);
                EXPECT_NEAR(turns.lagOf(newcomer.server), 0, 1);
                newcomerCame = true;
            }
            std::vector<Body*> woken;
            turns.nextRound([&](void* owner) { woken.push_back(static_cast<Body*>(owner)); });
            ASSERT_LE(woken.size(), c.atOnce);
            for (Body* body : woken) {
                const size_t read = turns.allowance(body->reader);
                turns.took(body->reader, read);
                body->left -= read;
                if (body != &newcomer && newcomerCame) {
                    crowdReadBeforeWhole += read;
                }
                if (body->left > 0) {
                    turns.wait(body->reader);
                } else {
                    // The crowd's next body follows at once, with the debt
                    // its last one left.
                    turns.close(body->reader);
                    if (body != &newcomer) {
                        start(static_cast<size_t>(body - bodies.data()), 16 * kMiB);
                    }
                }
            }
        }
        const size_t newcomerChunks = (c.newcomerBody + kChunk - 1) / kChunk;
        EXPECT_EQ(newcomer.left, 0u) << c.crowd << " " << c.newcomerBody;
        EXPECT_LE(crowdReadBeforeWhole, (newcomerChunks + 1) * c.crowd * kChunk)
            << c.crowd << " servers, " << c.atOnce << " at once, " << c.newcomerBody;
    }
}

// A server's lag is kept while it is idle, so a body sent right after its
// last one starts with its debt; it halves as the loop reads others' bodies,
// and a server never seen joins with none.
TEST_F(BodyTurnsTest, AnIdleServersLagIsKeptAndDecays) {
    const auto looping = turns_.open("https://looping.example", 10 * kMiB, &owners_[0]);
    const auto other = turns_.open("https://other.example", 100 * kMiB, &owners_[1]);
    turns_.took(looping, kChunk);
    turns_.close(looping);
    const double debt = turns_.lagOf("https://looping.example");
    EXPECT_DOUBLE_EQ(debt, -static_cast<double>(kChunk) / 2);
    const auto again = turns_.open("https://looping.example", 10 * kMiB, &owners_[0]);
    EXPECT_DOUBLE_EQ(turns_.lagOf("https://looping.example"), debt);
    turns_.close(again);
    for (int i = 0; i < static_cast<int>(BodyTurns::kLagHalfLifeChunks); ++i) {
        turns_.took(other, kChunk);
    }
    EXPECT_NEAR(turns_.lagOf("https://looping.example"), debt / 2, 1);
    for (int i = 0; i < 20 * static_cast<int>(BodyTurns::kLagHalfLifeChunks); ++i) {
        turns_.took(other, kChunk);
    }
    EXPECT_EQ(turns_.lagOf("https://looping.example"), 0);
    EXPECT_EQ(turns_.lagOf("https://never.example"), 0);
}

// What a slow client had not sent when the next round comes waits for
// another turn, so a pass never reads more than two rounds' chunks; while
// it does not wait, the lag it gathers is bounded (a chunk), so once it
// sends again it goes before the others for a chunk or two, not for all it
// fell behind. A closed waiting body is never woken.
TEST_F(BodyTurnsTest, ASlowBodysChunkLastsARoundAndItBanksNoMoreThanAChunk) {
    BodyTurns one{kChunk, 1};
    std::vector<int> order;
    const auto wake = [&](void* owner) { order.push_back(*static_cast<int*>(owner)); };
    const auto slow = one.open("https://slow.example", 100 * kMiB, &owners_[0]);
    const auto fast = one.open("https://fast.example", 100 * kMiB, &owners_[1]);
    const auto gone = one.open("https://gone.example", 100 * kMiB, &owners_[2]);
    one.wait(slow);
    one.wait(gone);
    one.close(gone);
    one.nextRound(wake);
    EXPECT_EQ(order, std::vector<int>{0});
    one.took(slow, 40);
    EXPECT_EQ(one.allowance(slow), kChunk - 40);
    for (int i = 0; i < 10; ++i) {
        one.wait(fast);
        one.nextRound(wake);
        EXPECT_EQ(one.allowance(slow), 0u);
        one.took(fast, one.allowance(fast));
    }
    one.wait(slow);
    one.wait(fast);
    // It is owed a chunk against the average of the two: two chunks ahead
    // of the other at most, not the nine it fell behind.
    order.clear();
    while (order.empty() || order.back() == 0) {
        ASSERT_LT(order.size(), 10u);
        one.nextRound(wake);
        for (const auto reader : {slow, fast}) {
            if (one.allowance(reader) > 0) {
                one.took(reader, one.allowance(reader));
                one.wait(reader);
            }
        }
    }
    EXPECT_GE(order.size(), 2u);
    EXPECT_LE(order.size(), 4u);
}

}  // namespace

}  // namespace body_turns_test
