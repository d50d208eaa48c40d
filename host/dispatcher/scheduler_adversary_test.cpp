// The adversary's own machinery: what it plays is a table story that replays
// on the policy as printed, what it calls a broken property is one, and its
// shrinking only ever makes a strategy plainer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/testing/scheduler_adversary_game.h"
#include "host/testing/scheduler_adversary_strategy.h"
#include "host/testing/scheduler_policy_driver.h"

namespace scheduler_adversary_test {

namespace {

using adversary::Crowd;
using adversary::Outcome;
using adversary::Strategy;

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
    const auto crowd = [](int servers, WorkKind kind, int unitMs, int slices = 1) {
        Crowd plan;
        plan.servers = servers;
        plan.kind = kind;
        plan.unitMs = unitMs;
        plan.slices = slices;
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
    const std::vector<Case> cases = {
        {"the bank alone", against({crowd(0, WorkKind::kGeneral, 10)}, WorkKind::kCrypto), 0},
        {"twelve general jobs asked before the bank's, four at once",
         against({crowd(12, WorkKind::kGeneral, 1000)}, WorkKind::kGeneral), 3000},
        {"five windows standing before the bank's",
         against({crowd(20, WorkKind::kWindows, 5000)}, WorkKind::kWindows), 5000},
        {"three servers' crypto jobs of four slices",
         against({crowd(3, WorkKind::kCrypto, 100, 4)}, WorkKind::kCrypto), 400},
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
