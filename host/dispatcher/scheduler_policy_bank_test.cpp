// A bank beside crowds of servers, on the policy alone: seeded crowds keep
// asking while the bank asks once, and after every event the bank's place is
// checked, with the counts against what the runs hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/dispatcher/scheduler_policy.h"
#include "host/testing/scheduler_policy_world.h"

namespace scheduler_policy_bank_test {

namespace {

using policytest::kMiB;
using policytest::PolicyRun;
using policytest::World;

TEST(SchedulerPolicyBank, TheBanksChooserGoesBeforeACrowdThatAskedAfterIt) {
    World world{SchedulerPolicy::Limits{}};
    std::mt19937 random(99);
    std::set<std::string> asking;
    std::optional<size_t> chooser;
    std::optional<size_t> later;
    size_t chooserAsked = 0;
    const auto settle = [&world, &asking] {
        world.dispatch();
        for (const size_t run : std::exchange(world.finishing, {})) {
            asking.erase(world.request(run).server);
            world.end(run);
        }
        for (const size_t run : world.running()) {
            world.stand(run);
        }
    };
    for (int event = 0; event < 30000; ++event) {
        if (event == 3000) {
            chooser = world.submit("bank.ru", WorkKind::kWindows);
            chooserAsked = world.admitted.size();
        }
        if (event == 12000) {
            later = world.submit("bank.ru", WorkKind::kWindows);
        }
        const std::vector<size_t> standing = world.standing();
        if (random() % 3 != 0 || standing.empty()) {
            const std::string server = "s" + std::to_string(random() % 400) + ".ru";
            if (asking.insert(server).second) {
                (void)world.submit(server, WorkKind::kWindows);
            }
        } else {
            // The crowd's windows end unanswered; the bank's first one the
            // user answers.
            const size_t ends = standing[random() % standing.size()];
            world.windowEnded(ends, chooser && ends == *chooser);
        }
        const size_t before = world.admitted.size();
        settle();
        for (size_t next = before; next < world.admitted.size(); ++next) {
            const size_t shown = world.admitted[next];
            // Whoever asked after the bank's chooser waits for it, and while
            // the bank's second one waits, nobody the user never dealt with
            // is shown.
            if (chooser && shown > *chooser) {
                ASSERT_TRUE(std::find(world.admitted.begin(), world.admitted.begin() + next,
                                      *chooser) != world.admitted.begin() + next)
                    << "a server that asked after the bank was shown first";
            }
            if (later && shown != *later) {
                ASSERT_TRUE(std::find(world.admitted.begin(), world.admitted.begin() + next,
                                      *later) != world.admitted.begin() + next)
                    << "a server the user never dealt with was shown before the bank";
            }
        }
    }
    ASSERT_TRUE(chooser && later);
    EXPECT_NE(std::find(world.admitted.begin(), world.admitted.end(), *later),
              world.admitted.end());
    EXPECT_GT(world.admitted.size(), chooserAsked + 1000);
}

TEST(SchedulerPolicyBank, ACrowdHoldingOneRequestEachNeverKeepsTheBankOut) {
    World world{SchedulerPolicy::Limits{}};
    std::mt19937 random(540);
    for (int server = 0; server < 540; ++server) {
        const auto kind = random() % 2 == 0 ? WorkKind::kWindows : WorkKind::kFiles;
        (void)world.submit("crowd" + std::to_string(server) + ".ru", kind, 0);
        if (kind == WorkKind::kWindows) {
            world.dispatch(16);
            for (const size_t run : world.running()) {
                if (world.request(run).kind == WorkKind::kWindows) {
                    world.stand(run);
                }
            }
        }
    }
    // The crowd's places are young: the bank asking now is refused, and
    // asks again a few seconds later, when a place may be pushed out.
    EXPECT_FALSE(world.submit("bank.ru", WorkKind::kGeneral));
    world.now += WaitingAccount::kYoungPlace;
    // The bank's "/info", session, signature and chooser, one after another.
    for (const WorkKind kind :
         {WorkKind::kGeneral, WorkKind::kGeneral, WorkKind::kCrypto, WorkKind::kWindows}) {
        const std::optional<size_t> asked = world.submit("bank.ru", kind);
        ASSERT_TRUE(asked) << "the bank was refused";
        world.dispatch(64);
        if (kind != WorkKind::kWindows) {
            ASSERT_NE(world.runOf(*asked), nullptr);
            world.end(*asked);
        }
    }
    // Each of the bank's requests pushed out a crowd's place, whose turn
    // holds its place a few seconds more; the places are never passed.
    EXPECT_LE(world.policy().counts().waiting, 512u);
    EXPECT_GE(world.policy().counts().waiting, 508u);
}

// 540 servers keep one request each waiting, asking again as soon as it ran
// or was pushed out; the bank asks whenever its last one ran, or again at
// once when it was pushed out or refused. Which place gives way is drawn by
// lot, so the crowd's timing cannot aim it at the bank: its place is taken
// no more often than another's, and its requests run.
TEST(SchedulerPolicyBank, ACrowdAskingAgainAsSoonAsItIsOutNeverPushesOutTheBank) {
    World world{SchedulerPolicy::Limits{}};
    std::mt19937 random(6019);
    std::vector<std::string> out;
    std::map<size_t, std::string> asked;
    std::map<std::string, int> lost;
    std::map<std::string, int> ran;
    const auto ask = [&world, &asked](const std::string& server) {
        if (const std::optional<size_t> request = world.submit(server, WorkKind::kGeneral)) {
            asked[*request] = server;
        }
    };
    for (int server = 0; server < 540; ++server) {
        ask("crowd" + std::to_string(server) + ".ru");
    }
    bool bankWaits = false;
    for (int event = 0; event < 3000; ++event) {
        // Whoever is out asks again at once, in no particular order; one
        // pushed out or refused meanwhile asks on the next event.
        std::shuffle(out.begin(), out.end(), random);
        for (const std::string& server : std::exchange(out, {})) {
            if (server == "bank.ru") {
                bankWaits = false;
            } else {
                ask(server);
            }
        }
        for (const size_t gone : std::exchange(world.pushedOut, {})) {
            ++lost[asked.at(gone)];
            out.push_back(asked.at(gone));
        }
        for (const size_t gone : std::exchange(world.refused, {})) {
            ++lost[world.request(gone).server];
            out.push_back(world.request(gone).server);
        }
        if (event >= 300 && !bankWaits) {
            if (const std::optional<size_t> request = world.submit("bank.ru", WorkKind::kGeneral)) {
                asked[*request] = "bank.ru";
            }
            bankWaits = true;
        }
        if (random() % 4 == 0) {
            world.dispatch(4);
            for (const size_t request : world.running()) {
                world.end(request);
                const std::string server = asked.at(request);
                ++ran[server];
                if (server == "bank.ru") {
                    bankWaits = false;
                } else {
                    out.push_back(server);
                }
            }
        }
    }
    // Each of the 541 servers loses its place alike; the bank's share, well
    // beyond chance, would be a crowd aiming at it.
    int lostInAll = 0;
    int ranInAll = 0;
    for (const auto& [server, times] : lost) {
        lostInAll += times;
    }
    for (const auto& [server, times] : ran) {
        ranInAll += times;
    }
    EXPECT_LE(lost["bank.ru"], 3 + 3 * lostInAll / 541) << lostInAll << " lost in all";
    EXPECT_GE(ran["bank.ru"], ranInAll / 541 / 3) << ranInAll << " ran in all";
    EXPECT_GT(ran["bank.ru"], 0);
}

// 20 servers loop 224 MiB jobs, each a few slices on the lane; the bank's
// 3 MiB job takes its turn as a small one would: it waits for at most one
// job of each server, those that waited for memory with their lag among
// them, never for a crowd server's jobs one after another.
TEST(SchedulerPolicyBank, TheBanksLargeJobWaitsForAtMostOneJobOfEachServer) {
    World world{SchedulerPolicy::Limits{}};
    std::mt19937 random(224);
    std::map<size_t, int> slicesLeft;
    const auto ask = [&](const std::string& server, size_t bytes) {
        const std::optional<size_t> job = world.submit(server, WorkKind::kCrypto, bytes);
        ASSERT_TRUE(job);
        slicesLeft[*job] = 1 + static_cast<int>(random() % 6);
    };
    // A chooser sent with 300 MiB holds none of it while it stands: two
    // crowd jobs run beside it.
    const std::optional<size_t> chooser = world.submit("shop.ru", WorkKind::kWindows, 300 * kMiB);
    world.dispatch();
    world.stand(*chooser);
    for (int server = 0; server < 20; ++server) {
        ask("c" + std::to_string(server) + ".ru", 224 * kMiB);
    }
    world.dispatch();
    std::optional<size_t> bank;
    std::set<size_t> underWay;
    std::map<std::string, int> jobsBefore;
    size_t bankStartedAt = 0;
    for (int event = 0; event < 4000; ++event) {
        if (event == 500) {
            for (const size_t run : world.running()) {
                underWay.insert(run);
            }
            bank = world.submit("bank.ru", WorkKind::kCrypto, 3 * kMiB);
            slicesLeft[*bank] = 1;
            underWay.erase(*bank);
            bankStartedAt = world.admitted.size();
        }
        world.now += 1000;
        for (const size_t run : world.running()) {
            PolicyRun* holder = world.runOf(run);
            if (holder == nullptr || !holder->hold.holds(HoldPart::kLane)) {
                continue;
            }
            if (--slicesLeft[run] > 0) {
                world.yield(run);
            } else {
                world.end(run);
                const std::string server = world.request(run).server;
                if (server != "bank.ru") {
                    ask(server, 224 * kMiB);
                }
            }
            break;
        }
        world.dispatch();
        if (bank && bankStartedAt != 0) {
            for (size_t next = bankStartedAt; next < world.admitted.size(); ++next) {
                if (world.admitted[next] == *bank) {
                    bankStartedAt = 0;
                    break;
                }
                const size_t started = world.admitted[next];
                if (!world.isLarge(world.request(started).bytes)) {
                    continue;
                }
                const std::string& server = world.request(started).server;
                ASSERT_LE(++jobsBefore[server], 1)
                    << server << " started two jobs while the bank's waited, event " << event;
            }
            if (bankStartedAt != 0) {
                bankStartedAt = world.admitted.size();
            }
        }
    }
    ASSERT_TRUE(bank);
    EXPECT_EQ(bankStartedAt, 0u) << "the bank's job never started";
    // Two crowd jobs ran beside the standing chooser.
    EXPECT_EQ(underWay.size(), 2u);
}

// 16 servers ask for a prompt again as soon as theirs ends: the bank's
// prompt is never refused and stands after those that waited as it asked,
// and the prompt of the run that keeps the lane stands at once, beside full
// places and its server's own chooser.
TEST(SchedulerPolicyBank, RenewedPromptsNeverKeepTheBanksPromptOut) {
    World world{SchedulerPolicy::Limits{}};
    std::mt19937 random(16);
    std::set<size_t> prompting;
    std::vector<std::string> again;
    const auto ask = [&again](const std::string& server) { again.push_back(server); };
    // Runs admitted come to their prompt; runs refused a place or back from
    // their prompt with the lane end, and their servers ask again at the
    // next event.
    const auto settle = [&world, &prompting, &ask] {
        for (bool moved = true; moved;) {
            moved = false;
            world.dispatch();
            for (const size_t run : world.running()) {
                PolicyRun* state = world.runOf(run);
                const std::string server = world.request(run).server;
                if (server.starts_with("qzm")) {
                    continue;
                }
                if (!prompting.contains(run) && state->hold.holds(HoldPart::kLane) &&
                    !state->hold.holds(HoldPart::kAtPrompt)) {
                    prompting.insert(run);
                    world.atPrompt(run);
                    moved = true;
                } else if (state->refused ||
                           (prompting.contains(run) && !state->waitsForLane &&
                            !state->waitsForPlace && !state->hold.holds(HoldPart::kAtPrompt))) {
                    world.end(run);
                    prompting.erase(run);
                    if (server != "bank.ru") {
                        ask(server);
                    }
                    moved = true;
                }
            }
        }
    };
    for (int server = 0; server < 16; ++server) {
        ask("p" + std::to_string(server) + ".ru");
    }
    const auto fullPlaces = [&world] {
        const SchedulerPolicy::Counts counts = world.policy().counts();
        return counts.prompts == 8 && counts.promptsWaiting == 8;
    };
    for (const std::string& server : std::exchange(again, {})) {
        (void)world.submit(server, WorkKind::kCrypto);
    }
    settle();
    ASSERT_TRUE(fullPlaces());
    {
        // The qzm device's run keeps the lane at its prompt.
        const std::optional<size_t> chooser = world.submit("qzm.ru", WorkKind::kWindows);
        world.dispatch();
        world.stand(*chooser);
        const std::optional<size_t> signing = world.submit("qzm.ru", WorkKind::kCrypto);
        world.dispatch();
        ASSERT_NE(world.runOf(*signing), nullptr);
        world.atPrompt(*signing, true);
        EXPECT_TRUE(world.runOf(*signing)->hold.holds(HoldPart::kLanePrompt));
        EXPECT_FALSE(world.runOf(*signing)->waitsForPlace || world.runOf(*signing)->refused);
        world.promptEnded(*signing);
        world.end(*signing);
        world.windowEnded(*chooser, true);
    }
    std::optional<size_t> bank;
    size_t placedBefore = 0;
    for (int event = 0; event < 3000; ++event) {
        for (int round = 0; round < 2; ++round) {
            for (const std::string& server : std::exchange(again, {})) {
                (void)world.submit(server, WorkKind::kCrypto);
            }
            settle();
        }
        if (event >= 1000 && !bank && fullPlaces()) {
            bank = world.submit("bank.ru", WorkKind::kCrypto);
            placedBefore = world.placed.size();
            settle();
            ASSERT_NE(world.runOf(*bank), nullptr);
            EXPECT_FALSE(world.runOf(*bank)->refused) << "the bank's prompt was refused";
        }
        // A standing prompt ends.
        std::vector<size_t> standing;
        for (const size_t run : world.running()) {
            if (world.runOf(run)->hold.holds(HoldPart::kPromptPlace)) {
                standing.push_back(run);
            }
        }
        if (!standing.empty()) {
            world.promptEnded(standing[random() % standing.size()]);
        }
        if (bank && placedBefore != 0) {
            const auto placed =
                std::find(world.placed.begin() + placedBefore, world.placed.end(), *bank);
            const auto ahead = static_cast<size_t>(placed - world.placed.begin()) - placedBefore;
            // The places go by the prompts' order: only those that waited
            // as the bank asked go first, each once.
            ASSERT_LE(ahead, 8u) << "prompts asked after the bank's took places before it";
            if (placed != world.placed.end()) {
                placedBefore = 0;
            }
        }
    }
    ASSERT_TRUE(bank);
    EXPECT_EQ(placedBefore, 0u) << "the bank's prompt never stood";
}

}  // namespace

}  // namespace scheduler_policy_bank_test
