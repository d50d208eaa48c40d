// The host's scheduler and the crypto lane: shared turn by turn in the order
// the turns began, given up at prompts and between slices, handed on when
// the next has no thread, and bounded by the memory of the requests under
// way.
#include "host/dispatcher/request_scheduler.h"

#include <gtest/gtest.h>

#include "host/testing/scheduler_test_support.h"

namespace request_scheduler_lane_test {

namespace {

using namespace schedulertest;  // NOLINT(google-build-using-namespace)

// The crypto lane in one order of turns: behind 120 servers with long work
// queued (a digest of 8 MiB each, simulated), the bank waits for at most one
// digest of each, however little it used, and never for their next ones.
TEST(RequestScheduler, ABankWaitsForAtMostOneDigestOfEachServerQueuedBeforeIt) {
    constexpr int kServers = 120;
    constexpr int kEach = 3;
    const auto clock = std::make_shared<SimulatedClock>();
    RequestScheduler::Limits limits;
    limits.waitingInAll = kServers * kEach;
    RequestScheduler scheduler(limits, nullptr, clock);
    RunOrder order;
    std::vector<std::unique_ptr<TestRequest>> crowd;
    const auto digest = [&](int server) {
        crowd.push_back(std::make_unique<TestRequest>("crowd", &order));
        // No two servers' work costs alike, as on a real machine.
        crowd.back()->costs(*clock, std::chrono::milliseconds(220) +
                                        std::chrono::microseconds(server * 7 % kServers));
        return crowd.back().get();
    };
    TestRequest* first = digest(0);
    first->worksUntilReleased();
    ASSERT_TRUE(scheduler.submit(first, "crowd0.ru", WorkKind::kCrypto));
    ASSERT_TRUE(first->started.wait());
    for (int round = 0; round < kEach; ++round) {
        for (int server = round == 0 ? 1 : 0; server < kServers; ++server) {
            ASSERT_TRUE(scheduler.submit(digest(server), "crowd" + std::to_string(server) + ".ru",
                                         WorkKind::kCrypto));
        }
    }
    // The bank's digest of a byte comes while the crowd is in its second
    // round, and again in its third.
    TestRequest bank("bank", &order);
    bank.costs(*clock, std::chrono::microseconds(30));
    TestRequest again("bank again", &order);
    again.costs(*clock, std::chrono::microseconds(30));
    std::atomic<size_t> underWay{0};
    const size_t secondRound = kServers + kServers / 3;
    order.whenReaches(secondRound, [&] {
        EXPECT_TRUE(scheduler.submit(&bank, "bank.ru", WorkKind::kCrypto));
        order.whenReaches(secondRound + kServers, [&] {
            underWay = order.names().size();
            EXPECT_TRUE(scheduler.submit(&again, "bank.ru", WorkKind::kCrypto));
        });
    });
    first->released.set();
    for (auto& request : crowd) {
        ASSERT_TRUE(request->done.wait());
    }
    ASSERT_TRUE(bank.done.wait());
    ASSERT_TRUE(again.done.wait());
    // Each server whose digest waited when the bank asked goes once before
    // it, beside the one under way; none that asked later, and none twice.
    EXPECT_LE(order.positionOf("bank"), secondRound - 1 + 1 + kServers);
    EXPECT_LE(order.positionOf("bank again"), underWay - 1 + 1 + kServers);
    EXPECT_GT(order.positionOf("bank again"), order.positionOf("bank"));
}

// Long work gives the lane up between its slices: behind a digest of
// 256 MiB in 64 slices of 4 MiB, a server that used little waits for one
// slice, and the digest goes on at once while nobody else wants the lane.
TEST(RequestScheduler, BehindLongWorkInSlicesAServerThatUsedLittleWaitsForOneSlice) {
    const auto clock = std::make_shared<SimulatedClock>();
    RequestScheduler scheduler(RequestScheduler::Limits{}, nullptr, clock);
    RunOrder order;
    TestRequest digest("digest", &order);
    digest.costs(*clock, std::chrono::milliseconds(45), 64);
    TestRequest bank("bank", &order);
    bank.costs(*clock, std::chrono::microseconds(30));
    order.whenReaches(11,
                      [&] { EXPECT_TRUE(scheduler.submit(&bank, "bank.ru", WorkKind::kCrypto)); });
    ASSERT_TRUE(scheduler.submit(&digest, "crowd.ru", WorkKind::kCrypto));
    ASSERT_TRUE(digest.done.wait());
    ASSERT_TRUE(bank.done.wait());
    const size_t bankAt = order.positionOf("bank");
    EXPECT_GT(bankAt, order.positionOf("digest slice 10"));
    EXPECT_LT(bankAt, order.positionOf("digest slice 11"));
    EXPECT_EQ(order.names().size(), 65u);
}

// A request back from its prompt waits for the lane's holder to end; each
// server's next request then takes its turn as its own run ends.
TEST(RequestScheduler, ARequestBackFromAPromptNeverRunsBesideTheLanesHolder) {
    const auto clock = std::make_shared<SimulatedClock>();
    RequestScheduler scheduler(RequestScheduler::Limits{}, nullptr, clock);
    RunOrder order;
    TestRequest prompt("prompt", &order);
    prompt.promptsUntilReleased();
    ASSERT_TRUE(scheduler.submit(&prompt, "bank.ru", WorkKind::kCrypto));
    ASSERT_TRUE(prompt.atPrompt.wait());
    clock->advance(std::chrono::seconds(30));
    TestRequest holder("holder", &order);
    holder.worksUntilReleased().costs(*clock, std::chrono::seconds(1));
    ASSERT_TRUE(scheduler.submit(&holder, "shop.ru", WorkKind::kCrypto));
    ASSERT_TRUE(holder.started.wait());
    prompt.released.set();
    ASSERT_TRUE(waitForCounts(scheduler, [](const RequestScheduler::Counts& counts) {
        return counts.laneWaiters == 1 && counts.atUser == 0;
    }));
    EXPECT_FALSE(prompt.done.isSet());

    // Both servers' next requests wait behind the two under way: the shop's
    // run ends first, so its next turn begins first.
    TestRequest shopNext("shop next", &order);
    TestRequest bankNext("bank next", &order);
    ASSERT_TRUE(scheduler.submit(&shopNext, "shop.ru", WorkKind::kCrypto));
    ASSERT_TRUE(scheduler.submit(&bankNext, "bank.ru", WorkKind::kCrypto));
    holder.released.set();
    // Each is waited for: a request must outlive the scheduler's last call.
    ASSERT_TRUE(holder.done.wait());
    ASSERT_TRUE(prompt.done.wait());
    ASSERT_TRUE(shopNext.done.wait());
    ASSERT_TRUE(bankNext.done.wait());
    EXPECT_EQ(order.names(),
              (std::vector<std::string>{"prompt", "holder", "shop next", "bank next"}));
}

// The ways the lane's hand-over can fail: the thread of the request whose
// turn it is cannot start (the slice's owner goes on, and the other runs
// after it), and the scheduler stops while a request under way waits for
// the lane (it goes on without it and ends).
TEST(RequestScheduler, TheLaneGoesOnWhenTheNextHasNoThreadOrTheSchedulerStops) {
    const auto threads = std::make_shared<WatchedThreads>();
    const auto clock = std::make_shared<SimulatedClock>();
    {
        RequestScheduler scheduler(RequestScheduler::Limits{}, threads, clock);
        TestRequest digest("digest");
        digest.worksUntilReleased().costs(*clock, std::chrono::milliseconds(45), 4);
        ASSERT_TRUE(scheduler.submit(&digest, "crowd.ru", WorkKind::kCrypto));
        ASSERT_TRUE(digest.started.wait());
        TestRequest bank("bank");
        ASSERT_TRUE(scheduler.submit(&bank, "bank.ru", WorkKind::kCrypto));
        threads->failNext(1);
        digest.released.set();
        ASSERT_TRUE(digest.done.wait());
        ASSERT_TRUE(bank.done.wait());
        EXPECT_FALSE(bank.wasRefused);
    }
    auto scheduler = std::make_unique<RequestScheduler>(RequestScheduler::Limits{}, threads, clock);
    TestRequest prompt("prompt");
    TestRequest holder("holder");
    ASSERT_NO_FATAL_FAILURE(waitForTheLaneBehind(*scheduler, prompt, holder));
    auto stopped = std::async(std::launch::async, [&scheduler] { scheduler.reset(); });
    holder.released.set();
    ASSERT_EQ(stopped.wait_for(kSafetyNet), std::future_status::ready);
    EXPECT_TRUE(prompt.done.isSet());
    EXPECT_TRUE(holder.done.isSet());
}

// One bound on the memory of the requests under way: one that would hold
// more waits until enough is given back, one alone runs however much it
// holds, and a small one gets in beside those that hold much.
TEST(RequestScheduler, TheMemoryOfRequestsUnderWayIsBoundedAndSmallOnesGetIn) {
    constexpr size_t kMiB = 1024 * 1024;
    RequestScheduler::Limits limits;
    limits.bytesInFlight = 64 * kMiB;
    RequestScheduler scheduler(limits);
    std::vector<std::unique_ptr<TestRequest>> large;
    for (int n = 0; n < 3; ++n) {
        large.push_back(std::make_unique<TestRequest>("large"));
        large.back()->worksUntilReleased().holds(24 * kMiB);
        ASSERT_TRUE(scheduler.submit(large.back().get(), "s" + std::to_string(n) + ".ru",
                                     WorkKind::kGeneral));
    }
    ASSERT_TRUE(large[0]->started.wait());
    ASSERT_TRUE(large[1]->started.wait());
    TestRequest bank("bank");
    bank.holds(2048);
    ASSERT_TRUE(scheduler.submit(&bank, "bank.ru", WorkKind::kGeneral));
    ASSERT_TRUE(bank.done.wait());
    EXPECT_FALSE(large[2]->started.isSet());
    EXPECT_EQ(scheduler.counts().bytesHeld, 48 * kMiB);
    large[0]->released.set();
    ASSERT_TRUE(large[2]->started.wait());

    TestRequest huge("huge");
    huge.worksUntilReleased().holds(100 * kMiB);
    ASSERT_TRUE(scheduler.submit(&huge, "huge.ru", WorkKind::kFiles));
    large[1]->released.set();
    EXPECT_FALSE(huge.started.isSet());
    large[2]->released.set();
    ASSERT_TRUE(huge.started.wait());
    TestRequest bankAgain("bank again");
    bankAgain.holds(2048);
    ASSERT_TRUE(scheduler.submit(&bankAgain, "bank.ru", WorkKind::kGeneral));
    ASSERT_TRUE(bankAgain.done.wait());
    huge.released.set();
    ASSERT_TRUE(huge.done.wait());
    ASSERT_TRUE(waitForCounts(scheduler, [](const RequestScheduler::Counts& counts) {
        return counts.running == 0 && counts.bytesHeld == 0;
    }));
}

// Memory held before requests run (documents decoded as their bodies come)
// is counted with the requests under way within what large requests share:
// a large request waits beside holds as beside any other, yet runs alone
// when only holds are held, and one given back lets it run.
TEST(RequestScheduler, MemoryHeldBeforeRequestsRunIsCountedAndNeverKeepsThemAllWaiting) {
    constexpr size_t kMiB = 1024 * 1024;
    RequestScheduler::Limits limits;
    limits.bytesInFlight = 64 * kMiB;  // large requests share 56 MiB
    RequestScheduler scheduler(limits);
    std::optional<RequestScheduler::BytesHold> first = scheduler.holdBytes(20 * kMiB);
    ASSERT_TRUE(first);
    EXPECT_FALSE(scheduler.holdBytes(37 * kMiB));
    std::optional<RequestScheduler::BytesHold> second = scheduler.holdBytes(8 * kMiB);
    ASSERT_TRUE(second);
    EXPECT_EQ(scheduler.counts().bytesHeld, 28 * kMiB);

    TestRequest alone("alone");
    alone.worksUntilReleased().holds(40 * kMiB);
    ASSERT_TRUE(scheduler.submit(&alone, "a.ru", WorkKind::kGeneral));
    ASSERT_TRUE(alone.started.wait());
    EXPECT_FALSE(scheduler.holdBytes(1 * kMiB));
    TestRequest beside("beside");
    beside.holds(10 * kMiB);
    ASSERT_TRUE(scheduler.submit(&beside, "b.ru", WorkKind::kGeneral));
    EXPECT_FALSE(beside.started.isSet());
    alone.released.set();
    ASSERT_TRUE(alone.done.wait());
    ASSERT_TRUE(beside.done.wait());

    TestRequest waits("waits");
    waits.worksUntilReleased().holds(20 * kMiB);
    ASSERT_TRUE(scheduler.submit(&waits, "c.ru", WorkKind::kGeneral));
    ASSERT_TRUE(waits.started.wait());
    TestRequest next("next");
    next.holds(10 * kMiB);
    ASSERT_TRUE(scheduler.submit(&next, "d.ru", WorkKind::kGeneral));
    EXPECT_FALSE(next.started.isSet());
    first.reset();
    ASSERT_TRUE(next.done.wait());
    waits.released.set();
    ASSERT_TRUE(waits.done.wait());
    second.reset();
    ASSERT_TRUE(waitForCounts(scheduler, [](const RequestScheduler::Counts& counts) {
        return counts.running == 0 && counts.bytesHeld == 0;
    }));
}

// Sliced work of many servers, each holding much, is started only as far as
// the bound lets it, while a server that holds little waits for at most one
// slice of each server that waited before it, not for their whole jobs.
TEST(RequestScheduler, SlicedWorkOfManyServersHoldsNoMoreThanTheBound) {
    constexpr size_t kMiB = 1024 * 1024;
    constexpr int kServers = 40;
    const auto clock = std::make_shared<SimulatedClock>();
    RequestScheduler::Limits limits;
    limits.bytesInFlight = 128 * kMiB;
    RequestScheduler scheduler(limits, nullptr, clock);
    RunOrder order;
    std::atomic<size_t> mostHeld{0};
    const auto noteHeld = [&] {
        const size_t held = scheduler.counts().bytesHeld;
        for (size_t most = mostHeld; held > most && !mostHeld.compare_exchange_weak(most, held);) {
        }
    };
    std::vector<std::unique_ptr<TestRequest>> crowd;
    for (int n = 0; n < kServers; ++n) {
        crowd.push_back(std::make_unique<TestRequest>("crowd", &order));
        crowd.back()
            ->costs(*clock, std::chrono::milliseconds(45) + std::chrono::microseconds(n), 2)
            .holds(24 * kMiB, noteHeld);
    }
    crowd[0]->worksUntilReleased();
    ASSERT_TRUE(scheduler.submit(crowd[0].get(), "crowd0.ru", WorkKind::kCrypto));
    ASSERT_TRUE(crowd[0]->started.wait());
    for (int n = 1; n < kServers; ++n) {
        ASSERT_TRUE(scheduler.submit(crowd[static_cast<size_t>(n)].get(),
                                     "crowd" + std::to_string(n) + ".ru", WorkKind::kCrypto));
    }
    TestRequest bank("bank", &order);
    bank.costs(*clock, std::chrono::microseconds(30)).holds(2048);
    constexpr size_t kBankComes = 30;
    order.whenReaches(kBankComes,
                      [&] { EXPECT_TRUE(scheduler.submit(&bank, "bank.ru", WorkKind::kCrypto)); });
    crowd[0]->released.set();
    for (auto& request : crowd) {
        ASSERT_TRUE(request->done.wait());
    }
    ASSERT_TRUE(bank.done.wait());
    EXPECT_LE(mostHeld.load(), limits.bytesInFlight);
    EXPECT_LE(order.positionOf("bank"), kBankComes - 1 + 1 + kServers);
}

}  // namespace

}  // namespace request_scheduler_lane_test
