// The account of waiting places by tables of events: its caps, the room it
// makes when all that waits is full, and each kind's order of turns.

#include "host/dispatcher/scheduler_waiting_account.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/testing/scheduler_places_table.h"
#include "host/testing/scheduler_plant_catches.h"

namespace {

using schedulertest::places;
using schedulertest::Places;
using schedulertest::PlacesCase;

TEST(WaitingAccount, TakesAndGivesBackPlacesByItsRules) {
    const std::vector<PlacesCase> cases = {
        {"a server's places are capped, another's are not",
         places(2, 8),
         {{"submit a1 a.ru general", "queued"},
          {"submit a2 a.ru crypto", "queued"},
          {"submit a3 a.ru general", "refused"},
          {"submit b1 b.ru general", "queued"},
          {"waiting general", "3 a.ru b.ru"}}},
        {"all full: a newcomer holding fewer gets in, the server holding most gives its newest",
         places(8, 3),
         {{"submit x1 x.ru general", "queued"},
          {"submit x2 x.ru general", "queued"},
          {"submit y1 y.ru general", "queued"},
          {"submit k1 bank.ru general", "refused"},
          {"time 5000000000", ""},
          {"submit k1 bank.ru general", "queued, pushed out x2"},
          {"submit x3 x.ru general", "refused"},
          {"waiting general", "3 x.ru y.ru bank.ru, a.ru idle"}}},
        {"of servers holding as much, the user's own gives way last",
         places(8, 4),
         {{"acted u.ru", ""},
          {"submit u1 u.ru general", "queued"},
          {"submit u2 u.ru crypto", "queued"},
          {"submit y1 y.ru crypto", "queued"},
          {"submit y2 y.ru general", "queued"},
          {"time 5000000000", ""},
          {"submit k1 bank.ru general", "queued, pushed out y2"}}},
        {"a place is never pushed out while young, nor when its turn is next in its kind",
         places(8, 3),
         {{"submit x1 x.ru general", "queued"},
          {"time 2000000000", ""},
          {"submit x2 x.ru general", "queued"},
          {"submit y1 y.ru crypto", "queued"},
          {"time 6000000000", ""},
          {"submit k1 bank.ru general", "refused"},
          {"time 7000000000", ""},
          {"submit k1 bank.ru general", "queued, pushed out x2"}}},
        {"push-outs across all servers come at a bounded pace; one refused that asks again "
         "takes its place in line",
         places(8, 9),
         {{"submit h1 h.ru general", "queued"},
          {"submit x1 x.ru general", "queued"},
          {"submit x2 x.ru general", "queued"},
          {"submit y1 y.ru general", "queued"},
          {"submit y2 y.ru general", "queued"},
          {"submit z1 z.ru general", "queued"},
          {"submit z2 z.ru general", "queued"},
          {"submit v1 v.ru general", "queued"},
          {"submit v2 v.ru general", "queued"},
          {"time 5000000000", ""},
          {"submit n1 n1.ru general", "queued, pushed out v2"},
          {"submit n2 n2.ru general", "queued, pushed out x2"},
          {"submit n3 n3.ru general", "queued, pushed out y2"},
          {"submit n4 n4.ru general", "queued, pushed out z2"},
          {"submit n5 n5.ru general", "refused"},
          {"submit k1 bank.ru general", "refused"},
          {"submit k1 bank.ru general", "refused"},
          {"submit n5 n5.ru general", "refused"},
          {"admit general", "h1 at 2"},
          {"submit n6 n6.ru general", "refused"},
          {"submit n5 n5.ru general", "refused"},
          {"submit k1 bank.ru general", "queued"},
          {"time 5300000000", ""},
          {"submit n6 n6.ru general", "refused"},
          {"submit n5 n5.ru general", "queued, pushed out y1"}}},
        schedulertest::keptTurnsHoldAPlaceAndLapse(),
        {"a withdrawn request gives its place back and leaves the turns",
         places(8, 8),
         {{"submit a1 a.ru general", "queued"},
          {"withdraw a1", "left its queue"},
          {"withdraw a1", "not here"},
          {"waiting general", "0, a.ru idle"}}},
        {"an admission put back waits first again, at the turn it had",
         places(8, 8),
         {{"submit a1 a.ru general", "queued"},
          {"submit a2 a.ru general", "queued"},
          {"submit b1 b.ru general", "queued"},
          {"admit general", "a1 at 2"},
          {"turn a.ru general", "6"},
          {"putback a1", ""},
          {"turn a.ru general", "2"},
          {"waiting general", "3 a.ru b.ru"},
          {"admit general", "a1 at 2"}}},
        {"whoever comes takes its place behind every turn that waits",
         places(8, 8),
         {{"submit a1 a.ru crypto", "queued"},
          {"submit a2 a.ru crypto", "queued"},
          {"admit crypto", "a1 at 2"},
          {"submit k1 bank.ru crypto", "queued"},
          {"turn bank.ru crypto", "6"},
          {"turn a.ru crypto", "4"},
          {"submit n1 new.ru crypto", "queued"},
          {"turn new.ru crypto", "8"},
          {"waiting crypto", "3 a.ru bank.ru new.ru"}}},
        {"a stop refuses every waiting request and gives back every place",
         places(8, 8),
         {{"submit a1 a.ru general", "queued"},
          {"submit b1 b.ru crypto", "queued"},
          {"stop", "a1, b1"},
          {"waiting crypto", "0, a.ru idle"}}},
    };
    for (const PlacesCase& test : cases) {
        schedulertest::playPlaces(test);
    }
}

TEST(WaitingAccount, WhichPlaceGivesWayIsDrawnEvenlyWhateverTheOrderOfComing) {
    // Three servers hold one place each, the bank's among them first, last
    // or between, behind the next in the kind's order, and a newcomer asks
    // once their places are no longer young: it gets in, holding none, and
    // the lot falls on each of the three alike.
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

}  // namespace
