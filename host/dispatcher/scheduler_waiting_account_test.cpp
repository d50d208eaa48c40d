// The account of waiting places by tables of events: its caps, the room it
// makes when all that waits is full, and each kind's order of turns.

#include "host/dispatcher/scheduler_waiting_account.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/testing/scheduler_places_table.h"
#include "host/testing/scheduler_plant_catches.h"

namespace {

using schedulertest::places;
using schedulertest::PlacesCase;

// Each row pairs an event with the answer it must give, and later steps build on earlier ones, so
// their order matters. places takes the cap per server, then the cap in all: under places(2, 8) a3
// is refused as a.ru's third while b1 gets in. Times are absolute nanoseconds: 5000000000 is
// kYoungPlace, the first moment a place taken at 0 may be pushed out. Where x2 comes at 2 s, it is
// 4 s old at 6 s and bank.ru is refused; at 7 s it is 5 s old and goes. x1 is older but stays, its
// turn being next.
TEST(WaitingAccount, TakesAndGivesBackPlacesByItsRules) {
    // Turn numbers rise by two here: a1 and b1 begin at 2 and 4, so a.ru, once served, begins
    // again at 6, and putting a1 back must restore 2. The row on pace spends at 5 s all four
    // push-outs that may be made at once, so n5 is refused; 0.3 s later 1.2 have come back, enough
    // for one. The place h1 leaves goes to bank.ru, which asked a second time before n5 did and so
    // stands ahead of it in line; n6 is refused at 5.3 s because n5 is still before it.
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
        // Rows reuse server names and start their times afresh, so a row's answers hold only if no
        // places, kept turns or spent push-outs carry over from the row before.
        schedulertest::playPlaces(test);
    }
}

// Among servers that hold equally many places the choice comes from a generator seeded with the
// limits' placesSeed, so a run can be repeated. Rows above that name who is pushed out among
// equals, such as v2 before x2, can change with the seed or with the number of draws made.
TEST(WaitingAccount, WhichPlaceGivesWayIsDrawnEvenlyWhateverTheOrderOfComing) {
    schedulertest::playPushOutsDrawnEvenly();
}

}  // namespace
