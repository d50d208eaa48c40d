// The policy's one fair rule for every bound, by tables of events: each
// story is one a crowd of servers found a gap in before.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/dispatcher/scheduler_policy.h"
#include "host/testing/scheduler_policy_driver.h"

namespace scheduler_policy_fair_test {

namespace {

using policytest::Driver;
using policytest::kNothingHeld;
using policytest::oneOnTheDesktop;
using policytest::play;
using policytest::Story;

// Each row gives a title, then pairs of an event and the answer it must get, then the limits; a
// row that leaves the limits out plays with the default ones. Events build on the ones before them
// within a story, so a new event in the middle can change the answers after it. Rows end with a
// count of what is held, so a story must also end its runs and windows.
void playAll(const std::vector<Story>& stories) {
    for (const Story& story : stories) {
        play(story);
    }
}

// In all three stories two requests wait for one bound and the one asked first goes first,
// whatever its server used before. On the desktop k2 goes before c1 though bank.ru already had a
// window, and g2 goes before h1 though a.ru has just run.
TEST(SchedulerPolicyFairness, EachKindHasOneOrderAndANewcomerStartsNow) {
    // With a single general run at once, g2 and h1 both have to wait for g1 to end, so the next
    // admission shows which of them the policy puts first.
    SchedulerPolicy::Limits oneGeneral;
    oneGeneral.generalAtOnce = 1;
    // In the lane story x.ru has used the lane from 0 to 10 and bank.ru never has. Both ask while
    // r1 holds the lane, x2 before k1, and x2 is admitted first: having used nothing gives the
    // newcomer no lead over a request already waiting.
    playAll({
        {"a bank shown a window once goes before a server that asked after it",
         {{"submit k1 bank.ru windows", "queued"},
          {"admit", "k1"},
          {"end k1", ""},
          {"submit a1 a.ru windows", "queued"},
          {"admit", "a1"},
          {"submit k2 bank.ru windows", "queued"},
          {"submit c1 c.ru windows", "queued"},
          {"end a1", ""},
          {"admit", "k2"},
          {"end k2", ""},
          {"admit", "c1"},
          {"end c1", ""},
          {"counts", kNothingHeld}},
         oneOnTheDesktop()},
        {"a server that comes waits behind the turn already waiting",
         {{"submit g1 a.ru general", "queued"},
          {"admit", "g1"},
          {"submit g2 a.ru general", "queued"},
          {"submit h1 b.ru general", "queued"},
          {"end g1", ""},
          {"admit", "g2"},
          {"end g2", ""},
          {"admit", "h1"},
          {"end h1", ""},
          {"counts", kNothingHeld}},
         oneGeneral},
        {"on the lane a newcomer goes after the next job of a server that used it, asked first",
         {{"submit x1 x.ru crypto", "queued"},
          {"admit", "x1"},
          {"time 10", ""},
          {"end x1", ""},
          {"submit r1 r.ru crypto", "queued"},
          {"admit", "r1"},
          {"time 20", ""},
          {"yield r1", "asks lane"},
          {"idle-lane", ""},
          {"grants", "lane r1"},
          {"submit x2 x.ru crypto", "queued"},
          {"submit k1 bank.ru crypto", "queued"},
          {"time 30", ""},
          {"end r1", ""},
          {"admit", "x2"},
          {"end x2", ""},
          {"admit", "k1"},
          {"end k1", ""},
          {"counts", kNothingHeld}}},
    });
}

// Servers cost nothing: a stream of them, one job each, never goes before a
// server that used the lane before and asked before them, however much more
// it used.
TEST(SchedulerPolicyFairness, NewcomersWithoutEndLeaveTheLaneToAServerThatUsedIt) {
    // Played event by event and not as a table, because the loop below has to read which request
    // was admitted before it can end that run.
    Driver driver(SchedulerPolicy::Limits{});
    // A wrong answer is reported with its event and the test goes on, so one early mismatch may
    // bring further ones after it.
    const auto expectSays = [&driver](const std::string& event, const std::string& says) {
        EXPECT_EQ(driver.play(event), says) << event;
    };
    // o.ru holds the lane from 0 to 100. a1 asks during that time and o2 only after it, so at the
    // start of the loop a1 and o2 wait in this order, and o.ru is the only server with use behind
    // it.
    expectSays("submit o1 o.ru crypto", "queued");
    expectSays("admit", "o1");
    expectSays("submit a1 a.ru crypto", "queued");
    expectSays("time 100", "");
    expectSays("end o1", "");
    expectSays("submit o2 o.ru crypto", "queued");
    // The driver is told the moment, not the time passed, so this keeps the running sum: the first
    // run in the loop ends at 110, the second at 120.
    int64_t now = 100;
    // Stays at -1 until o2 is admitted, which also ends the loop. Were o2 starved for all 500
    // rounds, it would still be -1 and the last check would fail.
    int newcomersBefore = -1;
    // Each round adds one newcomer and lets one run through, so the queue never empties of
    // newcomers. Round 0 submits n0 and admits a1; round 1 submits n1 and admits o2, ahead of n0,
    // which has waited since the round before.
    for (int i = 0; i < 500 && newcomersBefore < 0; ++i) {
        const std::string name = "n" + std::to_string(i);
        expectSays("submit " + name + " " + name + ".ru crypto", "queued");
        // The answer is kept and not compared, since who is admitted is what the test measures;
        // the run ended below must be this one.
        const std::string admitted = driver.play("admit");
        now += 10;
        expectSays("time " + std::to_string(now), "");
        expectSays("end " + admitted, "");
        // One run is admitted a round, so the round's number is also how many went before o2: 1
        // stands for a1 alone.
        if (admitted == "o2") {
            newcomersBefore = i;
        }
    }
    // o.ru used 100 where each newcomer uses 10: only a.ru, which asked
    // before it, goes first.
    EXPECT_EQ(newcomersBefore, 1);
}

// The acted event marks bank.ru as a server the user has dealt with, and that outweighs the order
// of asking: k1 goes before b1 on the desktop and before q1 at the prompts, though both asked
// earlier. The others still get their turn right after it.
TEST(SchedulerPolicyFairness, TheUsersOwnServersGoFirstOnTheDesktopAndAtPrompts) {
    // One place and two waiting places let q1 and k1 wait side by side, so the end of p1's prompt
    // shows the choice between them. With a single waiting place one of them would have to give
    // way before that.
    SchedulerPolicy::Limits onePrompt;
    onePrompt.promptsAtOnce = 1;
    onePrompt.promptsWaiting = 2;
    // In the prompt story each run is admitted while the earlier ones are still at their prompts,
    // so a run at its prompt does not keep the lane from the next.
    playAll({
        {"the bank the user answered shows its window before a server that came first",
         {{"submit a1 a.ru windows", "queued"},
          {"admit", "a1"},
          {"submit b1 b.ru windows", "queued"},
          {"submit k1 bank.ru windows", "queued"},
          {"acted bank.ru", ""},
          {"end a1", ""},
          {"admit", "k1"},
          {"end k1", ""},
          {"admit", "b1"},
          {"end b1", ""},
          {"counts", kNothingHeld}},
         oneOnTheDesktop()},
        {"the bank's prompt takes the next place before another server's",
         {{"acted bank.ru", ""},   {"submit p1 p.ru crypto", "queued"},
          {"admit", "p1"},         {"prompt p1", ""},
          {"place p1", "granted"}, {"submit q1 q.ru crypto", "queued"},
          {"admit", "q1"},         {"prompt q1", ""},
          {"place q1", "waits"},   {"submit k1 bank.ru crypto", "queued"},
          {"admit", "k1"},         {"prompt k1", ""},
          {"place k1", "waits"},   {"prompt-ended p1", ""},
          {"grants", "place k1"},  {"prompt-ended k1", ""},
          {"grants", "place q1"},  {"end p1", ""},
          {"end k1", ""},          {"end q1", ""},
          {"counts", kNothingHeld}},
         onePrompt},
    });
}

// Here a place is taken from, or refused to, a server that has had its share, so that another
// finds room.
TEST(SchedulerPolicyFairness, APlaceGoesToAServerHoldingFewer) {
    // With one place and one waiting place, q1 holds the first and p1, asking a second time, the
    // other. When k1 asks, p1 is told it has no place and k1 waits instead; the counts still say
    // 1+1, now for q1 and k1. A run that waits must therefore be ready to lose its waiting place.
    SchedulerPolicy::Limits prompts;
    prompts.promptsAtOnce = 1;
    prompts.promptsWaiting = 1;
    // Half of 4 is 2, so a.ru and b.ru are kept and c.ru finds it full. a.ru asking again is told
    // of its own window, not that there is no room, so the two refusals stay apart.
    SchedulerPolicy::Limits desktop;
    desktop.onDesktop = 4;
    playAll({
        {"the bank's first prompt takes the waiting place of a renewed one",
         {{"submit p1 p.ru crypto", "queued"},
          {"admit", "p1"},
          {"prompt p1", ""},
          {"place p1", "granted"},
          {"submit q1 q.ru crypto", "queued"},
          {"admit", "q1"},
          {"prompt q1", ""},
          {"place q1", "waits"},
          {"prompt-ended p1", ""},
          {"grants", "place q1"},
          {"place p1", "waits"},
          {"submit k1 bank.ru crypto", "queued"},
          {"admit", "k1"},
          {"prompt k1", ""},
          {"place k1", "waits"},
          {"grants", "no place p1"},
          {"counts", "waiting 0, at user 3, standing 0, prompts 1+1, lane waiters 0, bytes 0"},
          {"prompt-ended q1", ""},
          {"grants", "place k1"},
          {"end p1", ""},
          {"end q1", ""},
          {"end k1", ""},
          {"counts", kNothingHeld}},
         prompts},
        {"lasting windows take half the desktop at most",
         {{"lasting a.ru", "kept"},
          {"lasting b.ru", "kept"},
          {"lasting c.ru", "full"},
          {"lasting a.ru", "own"},
          {"close-lasting", ""},
          {"lasting c.ru", "kept"},
          {"close-lasting", ""},
          {"counts", kNothingHeld}},
         desktop},
    });
}

// A small bound of memory: up to 10 bytes a request is small; the large
// share is 4480.
SchedulerPolicy::Limits smallMemory() {
    SchedulerPolicy::Limits limits;
    // The large share of 4480 is seven eighths of this. The stories lean on it: two requests of
    // 2240 fill the share exactly, and a third has to wait. A change here means working out their
    // sizes again.
    limits.bytesInFlight = 5120;
    return limits;
}

// The stories separate three things that hold memory or lay claim to it: a request that is next
// for the lane, one that merely came later, and a run or window already admitted.
TEST(SchedulerPolicyFairness, TheLanesNextLargeRequestKeepsItsRoom) {
    // Once r1 ends, 2240 is free, but k1 is next for the lane and needs 30, so neither g1 nor the
    // early hold of 2240 gets it. In the second story g1 asked before r3, so the 2240 that g0
    // frees goes to g1. In the third, a1's 4000 fits only because the standing window's 3000 is
    // not counted: together they would pass 4480.
    playAll({
        {"a large request behind the lane's next waits, and so does memory held early",
         {{"submit r1 c1.ru crypto 2240", "queued"},
          {"admit", "r1"},
          {"submit r2 c2.ru crypto 2240", "queued"},
          {"time 10", ""},
          {"yield r1", "asks lane"},
          {"admit", "r2"},
          {"submit k1 bank.ru crypto 30", "queued"},
          {"submit g1 x.ru general 2240", "queued"},
          {"leave-lane r1", ""},
          {"end r1", ""},
          {"admit", "none"},
          {"hold-bytes 2240", "none"},
          {"time 20", ""},
          {"end r2", ""},
          {"admit", "k1"},
          {"admit", "g1"},
          {"end k1", ""},
          {"end g1", ""},
          {"counts", kNothingHeld}},
         smallMemory()},
        {"a large general request waits only for the crypto jobs that came before it",
         {{"submit r1 c1.ru crypto 2240", "queued"},
          {"admit", "r1"},
          {"submit g0 y.ru general 2240", "queued"},
          {"admit", "g0"},
          {"submit r2 c2.ru crypto 2240", "queued"},
          {"submit g1 x.ru general 2240", "queued"},
          {"time 10", ""},
          {"end r1", ""},
          {"admit", "r2"},
          {"submit r3 c3.ru crypto 2240", "queued"},
          {"end g0", ""},
          {"admit", "g1"},
          {"time 20", ""},
          {"end r2", ""},
          {"admit", "r3"},
          {"end g1", ""},
          {"end r3", ""},
          {"counts", kNothingHeld}},
         smallMemory()},
        {"a standing window holds none of its body; a run at a prompt or between slices "
         "keeps its bytes",
         {{"submit w1 a.ru windows 3000", "queued"},
          {"admit", "w1"},
          {"stand w1", ""},
          {"counts", "waiting 0, at user 1, standing 1, prompts 0+0, lane waiters 0, bytes 0"},
          {"submit a1 b.ru crypto 4000", "queued"},
          {"admit", "a1"},
          {"prompt a1", ""},
          {"counts", "waiting 0, at user 2, standing 1, prompts 0+0, lane waiters 0, bytes 4000"},
          {"back a1", "asks lane"},
          {"idle-lane", ""},
          {"grants", "lane a1"},
          {"yield a1", "asks lane"},
          {"grants", "lane a1"},
          {"counts", "waiting 0, at user 1, standing 1, prompts 0+0, lane waiters 0, bytes 4000"},
          {"end a1", ""},
          {"answered w1", ""},
          {"admit", "w1 finishing"},
          {"end w1", ""},
          {"counts", kNothingHeld}},
         smallMemory()},
    });
}

// What the adversary's long search found, shrunk: each time a request asked
// after the bank's took what the bank then waited for.
TEST(SchedulerPolicyFairness, WhatCameAfterTheBankNeverTakesWhatItWaitsFor) {
    // Joins the small memory with a single general run, so that a request can be held up by its
    // run place while its memory is free, or the other way round.
    SchedulerPolicy::Limits oneGeneral = smallMemory();
    oneGeneral.generalAtOnce = 1;
    // Two waiting places, so that the bank's second prompt and the new name's first one wait
    // together and neither pushes the other out.
    SchedulerPolicy::Limits onePrompt;
    onePrompt.promptsAtOnce = 1;
    onePrompt.promptsWaiting = 2;
    // In the first story r2 would fit beside r1, 4480 in all, but k1 asked earlier and would then
    // find no memory when g0 gives up the run place; so r2 waits. In the second, k1 cannot start
    // beside r1's 4000, so the small g1 may use the run place meanwhile. In the third, g1 gets in
    // once x1 has ended: when r2 ends too, r3 and g1 hold 1500, and k1's 1800 brings that to 3300.
    playAll({
        {"a large request that waits for a run place keeps its room in memory",
         {{"submit g0 y.ru general 1", "queued"},
          {"admit", "g0"},
          {"submit k1 bank.ru general 2240", "queued"},
          {"submit r1 c1.ru crypto 2240", "queued"},
          {"admit", "r1"},
          {"submit r2 c2.ru crypto 2240", "queued"},
          {"time 10", ""},
          {"yield r1", "asks lane"},
          {"admit", "none"},
          {"grants", "lane r1"},
          {"end g0", ""},
          {"admit", "k1"},
          {"time 20", ""},
          {"end r1", ""},
          {"admit", "r2"},
          {"end r2", ""},
          {"end k1", ""},
          {"counts", kNothingHeld}},
         oneGeneral},
        {"the last run place goes by the kind's order: a small request's near deadline before a "
         "large one that waits for memory",
         {{"submit r1 c1.ru crypto 4000", "queued"},
          {"admit", "r1"},
          {"prompt r1", ""},
          {"submit r2 c2.ru crypto 2240", "queued"},
          {"submit k1 bank.ru general 2240", "queued"},
          {"admit", "none"},
          {"submit g1 a.ru general 1", "queued"},
          {"admit", "g1"},
          {"back r1", "asks lane"},
          {"admit", "none"},
          {"grants", "lane r1"},
          {"time 10", ""},
          {"end r1", ""},
          {"admit", "r2"},
          {"admit", "none"},
          {"end g1", ""},
          {"admit", "k1"},
          {"end k1", ""},
          {"end r2", ""},
          {"counts", kNothingHeld}},
         oneGeneral},
        // Runs of 1400 hold 4200 of the 4480; the lane's next (x1, never
        // served, before the runs that had a slice) and the bank's request
        // behind it cannot start. A new name's 100, asked after the bank's,
        // would leave it no room once a run ends: it waits until it would.
        {"a smaller request asked after the bank's does not take the room it needs behind the "
         "lane's next",
         {{"submit r1 c1.ru crypto 1400", "queued"},
          {"admit", "r1"},
          {"submit r2 c2.ru crypto 1400", "queued"},
          {"submit r3 c3.ru crypto 1400", "queued"},
          {"time 10", ""},
          {"yield r1", "asks lane"},
          {"admit", "r2"},
          {"time 20", ""},
          {"yield r2", "asks lane"},
          {"admit", "r3"},
          {"submit x1 c4.ru crypto 400", "queued"},
          {"submit k1 bank.ru crypto 1800", "queued"},
          {"submit g1 n.ru general 100", "queued"},
          {"admit", "none"},
          {"time 30", ""},
          {"yield r3", "asks lane"},
          {"grants", "lane r1"},
          {"time 40", ""},
          {"end r1", ""},
          {"grants", ""},
          {"admit", "x1"},
          {"admit", "none"},
          {"time 50", ""},
          {"end x1", ""},
          {"grants", "lane r2"},
          {"admit", "g1"},
          {"time 60", ""},
          {"end r2", ""},
          {"admit", "k1"},
          {"time 70", ""},
          {"end k1", ""},
          {"grants", "lane r3"},
          {"end g1", ""},
          {"time 80", ""},
          {"end r3", ""},
          {"counts", kNothingHeld}},
         smallMemory()},
        {"a new name's first prompt does not go before the bank's renewed one",
         {{"submit k0 bank.ru crypto", "queued"},
          {"admit", "k0"},
          {"prompt k0", ""},
          {"place k0", "granted"},
          {"prompt-ended k0", ""},
          {"back k0", "asks lane"},
          {"idle-lane", ""},
          {"grants", "lane k0"},
          {"end k0", ""},
          {"submit a1 a.ru crypto", "queued"},
          {"admit", "a1"},
          {"prompt a1", ""},
          {"place a1", "granted"},
          {"submit k1 bank.ru crypto", "queued"},
          {"admit", "k1"},
          {"prompt k1", ""},
          {"place k1", "waits"},
          {"submit n1 n.ru crypto", "queued"},
          {"admit", "n1"},
          {"prompt n1", ""},
          {"place n1", "waits"},
          {"prompt-ended a1", ""},
          {"grants", "place k1"},
          {"back a1", "asks lane"},
          {"idle-lane", ""},
          {"grants", "lane a1"},
          {"end a1", ""},
          {"prompt-ended k1", ""},
          {"grants", "place n1"},
          {"back k1", "asks lane"},
          {"idle-lane", ""},
          {"grants", "lane k1"},
          {"end k1", ""},
          {"prompt-ended n1", ""},
          {"back n1", "asks lane"},
          {"idle-lane", ""},
          {"grants", "lane n1"},
          {"end n1", ""},
          {"counts", kNothingHeld}},
         onePrompt},
    });
}

// A run that prompts without leaving the lane cannot be left to wait for a place, since whoever
// needs the lane would wait with it. Its place is therefore counted apart from the ordinary ones.
TEST(SchedulerPolicyFairness, ThePromptOfTheRunThatKeepsTheLaneHasAPlaceOfItsOwn) {
    // p1 takes the only place and p2 the only waiting one, so a grant to q1 can come from neither.
    SchedulerPolicy::Limits limits;
    limits.promptsAtOnce = 1;
    limits.promptsWaiting = 1;
    // The counts show the separate account: prompts stay at 1+1 and the lane prompt is 1. The 3 at
    // the user are w1, p1 and p2; q1 is not among them, and its server's open window w1 does not
    // hold it back.
    playAll({
        {"granted at once beside full places and its server's own window",
         {{"submit w1 q.ru windows", "queued"},
          {"admit", "w1"},
          {"submit p1 p.ru crypto", "queued"},
          {"admit", "p1"},
          {"prompt p1", ""},
          {"place p1", "granted"},
          {"submit p2 p2.ru crypto", "queued"},
          {"admit", "p2"},
          {"prompt p2", ""},
          {"place p2", "waits"},
          {"submit q1 q.ru crypto", "queued"},
          {"admit", "q1"},
          {"lane-place q1", "granted"},
          {"counts",
           "waiting 0, at user 3, standing 0, prompts 1+1, lane waiters 0, bytes 0, lane prompt 1"},
          {"prompt-ended q1", ""},
          {"end q1", ""},
          {"end w1", ""},
          {"prompt-ended p1", ""},
          {"grants", "place p2"},
          {"end p1", ""},
          {"end p2", ""},
          {"counts", kNothingHeld}},
         limits},
    });
}

}  // namespace

}  // namespace scheduler_policy_fair_test
