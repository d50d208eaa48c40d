// The adversary's own machinery: what it plays is a table story that replays
// on the policy as printed, what it calls a broken property is one, and its
// shrinking only ever makes a strategy plainer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/testing/scheduler_adversary_game.h"
#include "host/testing/scheduler_adversary_strategy.h"
#include "host/testing/scheduler_policy_driver.h"

namespace scheduler_adversary_test {

namespace {

using adversary::Crowd;
using adversary::Outcome;
using adversary::Strategy;

// Plays the crowds against the bank for horizonMs, each violation a
// failure.
Outcome playToTheProperties(const std::vector<Crowd>& crowds, const adversary::Bank& bank,
                            int scale, int horizonMs) {
    Strategy strategy;
    strategy.crowds = crowds;
    strategy.bank = bank;
    strategy.scale = scale;
    strategy.horizonMs = horizonMs;
    adversary::PlayOptions options;
    options.keepStory = false;
    options.mostEvents = 200000;
    Outcome outcome = adversary::play(strategy, options);
    for (const adversary::Violation& violation : outcome.violations) {
        ADD_FAILURE() << "(" << violation.property << ") " << violation.what;
    }
    return outcome;
}

TEST(SchedulerAdversary, WhatItPlaysReplaysOnThePolicyAsPrinted) {
    adversary::Random random(113);
    size_t replayed = 0;
    for (int strategy = 0; strategy < 40; ++strategy) {
        Strategy played = adversary::randomStrategy(random);
        // Short, so that every story can be replayed line by line.
        played.horizonMs = 20000;
        adversary::PlayOptions options;
        options.mostEvents = 3000;
        const Outcome outcome = adversary::play(played, options);
        policytest::play(policytest::Story{adversary::describe(played), outcome.story,
                                           adversary::limitsAt(played.scale)});
        replayed += outcome.story.size();
    }
    EXPECT_GT(replayed, 10000u);
}

// Crowds that a fair policy serves in turn: the bank waits for each of them
// once at most, and nothing is said to be broken.
TEST(SchedulerAdversary, FairCrowdsBreakNothing) {
    const auto crowd = [](int servers, WorkKind kind, int megabytes, int unitMs) {
        Crowd plan;
        plan.servers = servers;
        plan.kind = kind;
        plan.megabytes = megabytes;
        plan.unitMs = unitMs;
        return plan;
    };
    struct Case {
        const char* name;
        Strategy strategy;
        int64_t mostMs;
    };
    const auto against = [](std::vector<Crowd> crowds, WorkKind kind) {
        Strategy strategy;
        strategy.crowds = std::move(crowds);
        strategy.bank.kind = kind;
        strategy.bank.arriveMs = 100;
        return strategy;
    };
    // A job of 64 MiB works over a document of 27 MiB: 0.43 s at most.
    const std::vector<Case> cases = {
        {"the bank alone, its own digest's turn",
         against({crowd(0, WorkKind::kGeneral, 0, 10)}, WorkKind::kCrypto), 2},
        {"four general jobs of 64 MiB asked before the bank's, four at once",
         against({crowd(4, WorkKind::kGeneral, 64, 1000)}, WorkKind::kGeneral), 450},
        {"five windows standing before the bank's",
         against({crowd(20, WorkKind::kWindows, 0, 5000)}, WorkKind::kWindows), 5000},
        {"three servers' crypto jobs of 16 MiB, two turns of reading and five slices each",
         against({crowd(3, WorkKind::kCrypto, 16, 0)}, WorkKind::kCrypto), 100},
        // The bank's next slice waits for a turn of each of the others (some
        // 2.5 s, past the bound on an answer beside a hundred): its fair
        // share of the lane's seconds, which is what it is promised.
        {"a hundred servers' crypto jobs of 4 MiB beside the bank's",
         [&] {
             Strategy strategy = against({crowd(100, WorkKind::kCrypto, 4, 0)}, WorkKind::kCrypto);
             strategy.bank.megabytes = 4;
             return strategy;
         }(),
         3000},
    };
    for (const Case& fair : cases) {
        SCOPED_TRACE(fair.name);
        const Outcome outcome = adversary::play(fair.strategy);
        for (const adversary::Violation& violation : outcome.violations) {
            ADD_FAILURE() << "(" << violation.property << ") " << violation.what;
        }
        ASSERT_FALSE(outcome.waits.empty());
        EXPECT_TRUE(outcome.waits.front().started);
        EXPECT_LE(outcome.worstMs(), fair.mostMs);
    }
}

// The time the crowd's windows and prompts stand on the screen is left out
// of the bank's: 16 servers' windows fill the desktop for a minute, and the
// bank's chooser, shown when the first ends, counts none of it; 8 servers'
// prompts fill the prompts' places for a minute, and the bank's prompt,
// placed when the first ends, counts none of that either, nor its own
// prompt's standing.
TEST(SchedulerAdversary, WhatStandsOnTheScreenIsLeftOutOfTheBanksTime) {
    const auto standing = [](WorkKind kind, bool prompts) {
        Strategy strategy;
        strategy.crowds = {Crowd{.servers = prompts ? 8 : 16,
                                 .kind = kind,
                                 .unitMs = 60000,
                                 .prompts = prompts,
                                 .promptMs = 60000}};
        strategy.bank = {.kind = kind, .prompts = prompts, .promptMs = 3000, .arriveMs = 1000};
        strategy.horizonMs = 120000;
        return strategy;
    };
    for (const auto& [name, strategy] : {std::pair{"choosers", standing(WorkKind::kWindows, false)},
                                         std::pair{"prompts", standing(WorkKind::kCrypto, true)}}) {
        SCOPED_TRACE(name);
        const Outcome outcome = adversary::play(strategy);
        for (const adversary::Violation& violation : outcome.violations) {
            ADD_FAILURE() << "(" << violation.property << ") " << violation.what;
        }
        const auto answered = std::find_if(
            outcome.waits.begin(), outcome.waits.end(),
            [](const adversary::BankWait& wait) { return wait.label.ends_with(" answered"); });
        ASSERT_NE(answered, outcome.waits.end());
        EXPECT_TRUE(answered->started);
        EXPECT_LT(answered->waitedMs, 1000);
        // It did wait: for the first of the crowd's to end.
        EXPECT_GE(outcome.worstMs(), 59000);
    }
}

// The crowds a free name costs nothing to make, each once a denial of the
// bank's work: the properties hold, played to the horizon (a time to an
// answer still open there is judged as it stands); where the places churn,
// the bank's place once it has one is never pushed out.
TEST(SchedulerAdversary, TheCrowdsOfFreeNamesHoldToTheProperties) {
    for (const adversary::KnownStrategy& known : adversary::knownStrategies()) {
        SCOPED_TRACE(known.name);
        const Outcome outcome = playToTheProperties(known.strategy.crowds, known.strategy.bank,
                                                    known.strategy.scale, known.strategy.horizonMs);
        ASSERT_FALSE(outcome.waits.empty());
        EXPECT_FALSE(outcome.cut);
        if (known.bankKeepsItsPlace) {
            EXPECT_EQ(outcome.bankPushedOut, 0u);
        }
    }
}

// What the long searches found, shrunk, played on to well past the bank's
// wait. The policy's: a new name's general request of 3 units asked after
// the bank's crypto request of 152, which waited behind the lane's next
// crowd job of 59 for memory, took the room the bank then lacked; the
// bank's kept turn forgotten while the places' own servers counted against
// the bound of servers owed one. The game's: a crowd's crypto slices
// counted against a bank that waited for the room of a file request that
// had no run place; the bank refused a place (by the pace, the young
// places, the line) counted as a lot drawn against it.
TEST(SchedulerAdversary, WhatTheLongSearchFoundHoldsToTheProperties) {
    using enum WorkKind;
    struct Case {
        const char* name;
        std::vector<Crowd> crowds;
        adversary::Bank bank;
        int scale = 0;
        int horizonMs = 30000;
    };
    const adversary::Bank bankLargeCrypto{
        .kind = kCrypto, .megabytes = 152, .arriveMs = 8900, .retryMs = -1};
    // The memory finds' crowds: crypto jobs of 59 units looped from 7004 ms,
    // beside new names' general requests of 3 units.
    const auto cryptoLoop = [](int servers, int newNameEveryMs) {
        return Crowd{.servers = servers,
                     .newNameEveryMs = newNameEveryMs,
                     .kind = kCrypto,
                     .megabytes = 59,
                     .renew = true,
                     .startMs = 7004};
    };
    const auto generalNames = [](int newNameEveryMs, int unitMs, bool renew, int startMs) {
        return Crowd{.servers = 0,
                     .newNameEveryMs = newNameEveryMs,
                     .kind = kGeneral,
                     .megabytes = 3,
                     .unitMs = unitMs,
                     .renew = renew,
                     .startMs = startMs};
    };
    const std::vector<Case> cases = {
        {"(b crypto large memory)",
         {cryptoLoop(5, 200), generalNames(1900, 36, true, 6692)},
         bankLargeCrypto,
         5},
        {"(a crypto large memory)",
         {cryptoLoop(1, 100), generalNames(480, 36, false, 6692)},
         bankLargeCrypto,
         5},
        {"(d crypto large memory)",
         {cryptoLoop(0, 25), generalNames(60, 18, true, 3346)},
         {.kind = kCrypto, .megabytes = 152, .arriveMs = 8900, .retryMs = -1, .repeats = 1},
         3},
        // The turns kept for the crowd's servers pushed out before the bank
        // came go before it (four runs of 172 ms for over a thousand).
        {"(a general runs)",
         {{.servers = 0,
           .newNameEveryMs = 8,
           .kind = kGeneral,
           .unitMs = 172,
           .renew = true,
           .retryMs = 1000,
           .awayAfterMs = 1292,
           .awayForMs = 5888},
          {.servers = 27,
           .kind = kGeneral,
           .unitMs = 7,
           .renew = true,
           .retryMs = 0,
           .awayAfterMs = 622,
           .awayForMs = 1586},
          {.servers = 389,
           .newNameEveryMs = 99,
           .kind = kGeneral,
           .unitMs = 172,
           .renew = true,
           .retryMs = 1000}},
         {.kind = kGeneral, .unitMs = 8, .arriveMs = 6700, .retryMs = 1000},
         0,
         120000},
        // New names' choosers and small jobs fill the places at a level of
        // one; the bank asks again each second, refused as the crowd's
        // newcomers are, and takes its place from the line.
        {"(c files large places)",
         {{.servers = 0, .newNameEveryMs = 74, .kind = kWindows, .unitMs = 1000, .retryMs = 0}},
         {.kind = kFiles, .megabytes = 2, .arriveMs = 5700, .retryMs = 1000},
         3},
        {"(c windows places)",
         {{.servers = 13,
           .newNameEveryMs = 497,
           .kind = kGeneral,
           .megabytes = 3,
           .renew = true,
           .retryMs = 100},
          {.servers = 24, .kind = kGeneral, .megabytes = 3, .renew = true, .retryMs = 100}},
         {.kind = kWindows, .unitMs = 111, .arriveMs = 16892, .retryMs = 1000},
         3},
        {"(b crypto large lane)",
         {{.servers = 1, .kind = kFiles, .megabytes = 181, .unitMs = 1100, .startMs = 1},
          {.servers = 1, .kind = kCrypto, .megabytes = 259, .prompts = true, .promptMs = 23000},
          {.servers = 1, .kind = kFiles, .unitMs = 19000, .depth = 2}},
         {.kind = kCrypto, .megabytes = 81, .arriveMs = 7600, .retryMs = -1},
         5},
    };
    for (const Case& found : cases) {
        SCOPED_TRACE(found.name);
        const Outcome outcome =
            playToTheProperties(found.crowds, found.bank, found.scale, found.horizonMs);
        // Each of the bank's waits ends: it starts, or it is pushed out
        // and given up.
        ASSERT_FALSE(outcome.waits.empty());
        for (const adversary::BankWait& wait : outcome.waits) {
            EXPECT_FALSE(wait.atHorizon || wait.cut) << "a wait of " << wait.waitedMs << " ms";
        }
    }
}

TEST(SchedulerAdversary, ShrinkingOnlyMakesAStrategyPlainer) {
    adversary::Random random(7);
    for (int strategy = 0; strategy < 200; ++strategy) {
        const Strategy found = adversary::randomStrategy(random);
        for (const Strategy& plainer : adversary::plainer(found)) {
            EXPECT_LE(adversary::complexity(plainer), adversary::complexity(found))
                << adversary::describe(found) << "became\n"
                << adversary::describe(plainer);
        }
    }
}

}  // namespace

}  // namespace scheduler_adversary_test
