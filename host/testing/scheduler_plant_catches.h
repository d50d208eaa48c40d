#pragma once

// The table tests that catch a mended rule put back (scheduler_plants.h),
// where the bounded search cannot: the scheduler's tests play them as they
// are, and the plants' tests play them with the old rule planted and expect
// them to fail.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/dispatcher/scheduler_server_account.h"
#include "host/testing/scheduler_places_table.h"
#include "host/testing/scheduler_policy_driver.h"

namespace schedulertest {

// Servers owed a turn kept for them, each since the turn it began.
class OwedServers final : public ServerEntries {
public:
    bool idle(const std::string& server) const override { return !busy.contains(server); }
    uint64_t owedSince(const std::string& server) const override {
        const auto found = since.find(server);
        return found != since.end() ? found->second : 0;
    }
    void forget(const std::string& server) override { since.erase(server); }
    std::map<std::string, uint64_t> since;
    std::set<std::string> busy;
};

// Beyond 4096 idle servers owed a turn, those go too, but only down to the
// bound, those owed longest first: servers pushed out that never ask again
// go before a bank pushed out just now. Servers with work waiting or under
// way do not count against it. The bound is the one SCHEDULER.md states, not
// the constant: set back to 1,024 (beyond which the long search made a
// bank's kept turn go), it fails here, though the bounded search reaches no
// crowd of that size.
inline void playServersOwedBeyondTheBound() {
    constexpr uint64_t kOwedKept = 4096;
    constexpr uint64_t kBeyond = 76;
    for (const size_t busy : {size_t{0}, size_t{600}}) {
        SCOPED_TRACE(busy);
        OwedServers owed;
        ServerAccount servers({&owed});
        for (size_t other = 0; other < busy; ++other) {
            const std::string server = "w" + std::to_string(other) + ".ru";
            servers.know(server);
            owed.busy.insert(server);
        }
        for (uint64_t other = 0; other < kOwedKept + kBeyond; ++other) {
            const std::string server = "n" + std::to_string(other) + ".ru";
            servers.know(server);
            owed.since[server] = other + 1;
        }
        servers.know("bank.ru");
        owed.since["bank.ru"] = 100000;
        servers.take(HoldFor{servers.numberRun(), "n0.ru"}).reset();
        servers.tidy();
        EXPECT_EQ(servers.known(), kOwedKept + busy);
        EXPECT_TRUE(servers.knows("bank.ru"));
        EXPECT_FALSE(servers.knows("n" + std::to_string(kBeyond) + ".ru"));
        EXPECT_TRUE(servers.knows("n" + std::to_string(kBeyond + 1) + ".ru"));
    }
}

// 24 sites ask for certificate windows at one moment: 16 run at once (the
// desktop's bound), each asks for its window's room before any stands, and
// no more than the lasting bound (half the desktop) are granted; the others
// are told that others' windows fill the share. The bank's save chooser is
// then shown beside them.
inline policytest::Story certificateWindowsAskedAtOnce() {
    policytest::Story story{"24 sites ask for certificate windows at one moment", {}, {}};
    constexpr int kSites = 24;
    constexpr int kAtOnce = 16;
    constexpr int kLasting = kAtOnce / 2;
    const auto site = [](int number) { return "c" + std::to_string(number); };
    for (int number = 0; number < kSites; ++number) {
        story.steps.push_back(
            {"submit " + site(number) + " s" + std::to_string(number) + ".ru windows", "queued"});
    }
    for (int number = 0; number < kAtOnce; ++number) {
        story.steps.push_back({"admit", site(number)});
    }
    story.steps.push_back({"admit", "none"});
    for (int number = 0; number < kAtOnce; ++number) {
        story.steps.push_back(
            {"ask-lasting " + site(number), number < kLasting ? "granted" : "full"});
    }
    for (int number = 0; number < kAtOnce; ++number) {
        story.steps.push_back({(number < kLasting ? "end-lasting " : "end ") + site(number), ""});
    }
    for (int number = kAtOnce; number < kSites; ++number) {
        story.steps.push_back({"admit", site(number)});
        story.steps.push_back({"ask-lasting " + site(number), "full"});
        story.steps.push_back({"end " + site(number), ""});
    }
    story.steps.push_back({"lasting-count", std::to_string(kLasting)});
    story.steps.push_back({"submit k1 bank.ru windows", "queued"});
    story.steps.push_back({"admit", "k1"});
    story.steps.push_back({"end k1", ""});
    story.steps.push_back({"close-lasting", ""});
    story.steps.push_back({"counts", policytest::kNothingHeld});
    return story;
}

// A turn kept for a place pushed out is the one its server had, and holds
// a place, counted against all that waits, until its server asks again or
// 3 s pass. Put back to a push-out taking the turn with it, or to a kept
// turn never lapsing and holding no place, neither passes a bound in any
// crowd the adversary has been seen to play (the order gives a kept turn
// at most one slice of lag, and push-outs come at a bounded pace, never of
// a young place); here the server asks again with another turn, or a
// newcomer takes the place the kept turn holds and the server asks again
// with its turn after it should have lapsed.
inline PlacesCase keptTurnsHoldAPlaceAndLapse() {
    return PlacesCase{
        "a turn kept for a place pushed out holds a place until it is asked for, or lapses "
        "within seconds",
        places(8, 3),
        {{"submit h1 h.ru crypto", "queued"},
         {"submit x1 x.ru general", "queued"},
         {"submit y1 y.ru general", "queued"},
         {"time 5000000000", ""},
         {"submit k1 bank.ru general", "queued, pushed out y1"},
         {"admit general", "x1 at 4"},
         {"submit n1 n.ru general", "refused"},
         {"submit y2 y.ru general", "queued"},
         {"turn y.ru general", "6"},
         {"withdraw y2", "left its queue"},
         {"submit n1 n.ru general", "queued"},
         {"time 10000000000", ""},
         {"submit m1 m.ru general", "queued, pushed out n1"},
         {"admit general", "k1 at 8"},
         {"submit p1 p.ru general", "refused"},
         {"time 13000000000", ""},
         {"submit p2 p2.ru general", "queued"},
         {"submit n2 n.ru general", "refused"}}};
}

// Three servers hold one place each, the bank's among them first, last or
// between, behind the next in the kind's order, and a newcomer asks once
// their places are no longer young: it gets in, holding none, and the lot
// falls on each of the three alike. Put back to the newest giving way, the
// lot falls on the last alone; the crowds the adversary plays no longer
// show it, since a place younger than 5 s never gives way and the bank's
// small request is served before its place is that old.
inline void playPushOutsDrawnEvenly() {
    const std::vector<std::vector<std::string>> orders = {
        {"bank.ru", "x.ru", "y.ru"}, {"x.ru", "bank.ru", "y.ru"}, {"x.ru", "y.ru", "bank.ru"}};
    constexpr int kDraws = 2000;
    for (const auto& order : orders) {
        std::map<std::string, int> taken;
        for (int draw = 0; draw < kDraws; ++draw) {
            SchedulerLimits limits = places(8, 4);
            limits.placesSeed = static_cast<uint64_t>(draw) + 1;
            Places account(limits);
            // The next in the kind's order is never pushed out.
            ASSERT_EQ(account.play("submit h1 head.ru general"), "queued");
            for (const std::string& server : order) {
                ASSERT_EQ(account.play("submit " + server + "1 " + server + " general"), "queued");
            }
            account.play("time 5000000000");
            ++taken[account.play("submit n1 new.ru general")];
        }
        SCOPED_TRACE(order.front() + " first");
        ASSERT_EQ(taken.size(), 3u);
        for (const auto& [said, times] : taken) {
            EXPECT_NE(said.find("queued"), std::string::npos) << said;
            // Each a third of the draws, well beyond chance either way.
            EXPECT_GT(times, kDraws / 3 - 150) << said;
            EXPECT_LT(times, kDraws / 3 + 150) << said;
        }
    }
}

}  // namespace schedulertest
