// The scheduler's policy alone, by tables of events: no thread, no clock and
// no waiting, so every decision and every count is checked as it is made.

#include "host/dispatcher/scheduler_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/testing/scheduler_plant_catches.h"
#include "host/testing/scheduler_policy_driver.h"

namespace scheduler_policy_test {

namespace {

using policytest::kNothingHeld;
using policytest::oneOnTheDesktop;
using policytest::play;
using policytest::Story;

// Each story follows a window from its admission through its stand and its answer to the finishing
// run that closes it. The room on the desktop stays taken until that run ends, not merely until
// the answer comes: w2 gets nothing while w1 stands, and is admitted only after w1 has ended. Were
// the hold given back at the answer or at a putback, w2 could start beside a window still being
// finished.
TEST(SchedulerPolicy, AStandingWindowKeepsItsHoldUntilItsFinishingRunEnds) {
    // A putback leaves the finishing run next in line, so admit returns it again without a new
    // answer. What a withdrawal does depends on how far the window got: while it stands, the
    // finish still waits for the answer; after the answer, the finish that waits becomes a cancel.
    // Either way the run must still be admitted and ended: the second story counts 1 at the user
    // after the withdrawal, and nothing held only after the end.
    const std::vector<Story> stories = {
        {"a finishing run that gets no thread keeps its hold, and gives it back once",
         {{"submit w1 s1.ru windows", "queued"},
          {"submit w2 s2.ru windows", "queued"},
          {"admit", "w1"},
          {"stand w1", ""},
          {"admit", "none"},
          {"counts", "waiting 1, at user 1, standing 1, prompts 0+0, lane waiters 0, bytes 0"},
          {"answered w1", ""},
          {"admit", "w1 finishing"},
          {"putback w1", ""},
          {"admit", "w1 finishing"},
          {"putback w1", ""},
          {"admit", "w1 finishing"},
          {"end w1", ""},
          {"counts", "waiting 1, at user 0, standing 0, prompts 0+0, lane waiters 0, bytes 0"},
          {"admit", "w2"},
          {"end w2", ""},
          {"counts", kNothingHeld}},
         oneOnTheDesktop()},
        {"a caller gone while its finishing run waits for a thread: finished as a cancel",
         {{"submit w1 s1.ru windows", "queued"},
          {"admit", "w1"},
          {"stand w1", ""},
          {"answered w1", ""},
          {"admit", "w1 finishing"},
          {"putback w1", ""},
          {"withdraw w1", "finishes as cancel"},
          {"counts", "waiting 0, at user 1, standing 0, prompts 0+0, lane waiters 0, bytes 0"},
          {"admit", "w1 finishing as cancel"},
          {"end w1", ""},
          {"counts", kNothingHeld}},
         oneOnTheDesktop()},
        {"a caller gone while its window stands: the poller is told, the window finished",
         {{"submit w1 s1.ru windows", "queued"},
          {"admit", "w1"},
          {"stand w1", ""},
          {"withdraw w1", "standing, caller gone"},
          {"answered w1", ""},
          {"admit", "w1 finishing as cancel"},
          {"end w1", ""},
          {"withdraw w1", "not here"},
          {"counts", kNothingHeld}}},
    };
    for (const Story& story : stories) {
        play(story);
    }
}

// Bytes at windows (5 MiB here: the choosers' reserve of 1 MiB, 4 MiB that
// saves share): a chooser never waits for what saves hold; a save that does
// not fit waits its turn, and none behind it takes the room it waits for; a
// server beyond half of what saves share waits while another's save waits;
// only a save larger than all that saves share is refused.
TEST(SchedulerPolicy, SavesWaitTheirTurnForBytesAtWindowsAndChoosersWaitForNone) {
    // The second story's half is 2 MiB. g1 asks for 3 MiB and came first, yet h1 with 1 MiB goes
    // before it; then g1 fits as well, since 1 + 3 MiB is exactly what saves share. g2 and g3 are
    // both beyond half, so neither gives way to the other: g2 goes first, and g3 waits because 6
    // MiB would not fit.
    SchedulerPolicy::Limits limits;
    limits.windowBytes = 5 * 1024 * 1024;
    // With s1 and s2 standing, saves hold 2097152 + 1572864 = 3670016 bytes, and k1 adds its 100
    // beside them. s3 would bring the saves to 4718592, over the 4194304 they share, so it waits;
    // s4 would fit exactly, but must not pass s3. Once s2 ends, 2097252 are left and both get in.
    // The putback of s3 has to return its bytes, or its second admission would count them twice.
    // x1 is one byte over the share and refused, x2 equals it and waits until the other saves are
    // gone.
    const std::vector<Story> stories = {
        {"saves in turn beside a chooser",
         {{"submit s1 a.ru windows 1024 2097152", "queued"},
          {"submit s2 b.ru windows 1024 1572864", "queued"},
          {"submit s3 c.ru windows 1024 1048576", "queued"},
          {"submit k1 bank.ru windows 1024 100", "queued"},
          {"submit s4 d.ru windows 1024 524288", "queued"},
          {"admit", "s1"},
          {"stand s1", ""},
          {"admit", "s2"},
          {"stand s2", ""},
          {"admit", "k1"},
          {"stand k1", ""},
          {"admit", "none"},
          {"window-bytes", "3670116"},
          {"answered s2", ""},
          {"admit", "s2 finishing"},
          {"end s2", ""},
          {"window-bytes", "2097252"},
          {"admit", "s3"},
          {"putback s3", ""},
          {"window-bytes", "2097252"},
          {"admit", "s3"},
          {"admit", "s4"},
          {"window-bytes", "3670116"},
          {"submit x1 e.ru windows 1024 4194305", "refused, window bytes"},
          {"submit x2 e.ru windows 1024 4194304", "queued"},
          {"end s3", ""},
          {"end s4", ""},
          {"answered s1", ""},
          {"admit", "s1 finishing"},
          {"end s1", ""},
          {"answered k1", ""},
          {"admit", "k1 finishing"},
          {"end k1", ""},
          {"admit", "x2"},
          {"end x2", ""},
          {"window-bytes", "0"},
          {"counts", kNothingHeld}},
         limits},
        {"a save beyond half waits for another's within it, never for one beyond",
         {{"submit g1 a.ru windows 1024 3145728", "queued"},
          {"submit h1 b.ru windows 1024 1048576", "queued"},
          {"admit", "h1"},
          {"admit", "g1"},
          {"window-bytes", "4194304"},
          {"end g1", ""},
          {"end h1", ""},
          {"submit g2 a.ru windows 1024 3145728", "queued"},
          {"submit g3 c.ru windows 1024 3145728", "queued"},
          {"admit", "g2"},
          {"admit", "none"},
          {"end g2", ""},
          {"admit", "g3"},
          {"end g3", ""},
          {"counts", kNothingHeld}},
         limits},
    };
    for (const Story& story : stories) {
        play(story);
    }
}

// The closing counts catch a part that was never given back as well as one given back twice, since
// either would leave a count away from zero. Each story takes another way out of the policy: an
// end, a withdrawal, a putback, a stop, or an end in the middle of a prompt.
TEST(SchedulerPolicy, EveryHoldIsGivenBackOnce) {
    // Bytes are held from admission, not from submission: a1 and b2 wait with 100 bytes each and
    // the count is 0, also after a1 was admitted and put back. Stopping hands back only a2, which
    // was waiting; a1 and w1 keep their holds until they end. The run at its prompt ends without a
    // prompt-ended step, so its end alone must free both the prompt's place and the count at the
    // user.
    const std::vector<Story> stories = {
        {"a run that ends, and one that turned out to be of another kind",
         {{"submit g1 a.ru general 4096", "queued"},
          {"admit", "g1"},
          {"counts", "waiting 0, at user 0, standing 0, prompts 0+0, lane waiters 0, bytes 4096"},
          {"end g1", ""},
          {"submit g1 a.ru crypto 4096", "queued"},
          {"admit", "g1"},
          {"end g1", ""},
          {"counts", kNothingHeld}}},
        {"a withdrawn request held nothing; one put back waits first, its place as before",
         {{"submit a1 a.ru crypto 100", "queued"},
          {"submit b1 b.ru crypto", "queued"},
          {"withdraw b1", "left its queue"},
          {"submit b2 b.ru crypto 100", "queued"},
          {"admit", "a1"},
          {"putback a1", ""},
          {"counts", "waiting 2, at user 0, standing 0, prompts 0+0, lane waiters 0, bytes 0"},
          {"admit", "a1"},
          {"end a1", ""},
          {"admit", "b2"},
          {"end b2", ""},
          {"counts", kNothingHeld}}},
        {"stopping refuses what waits; what runs gives back as it ends",
         {{"submit a1 a.ru crypto", "queued"},
          {"submit a2 a.ru crypto", "queued"},
          {"submit w1 b.ru windows", "queued"},
          {"admit", "a1"},
          {"admit", "w1"},
          {"stop", "a2"},
          {"admit", "none"},
          {"submit a3 a.ru crypto", "refused"},
          {"end a1", ""},
          {"end w1", ""},
          {"counts", kNothingHeld}}},
        {"a run ends at its prompt, with the prompt's place",
         {{"submit a1 a.ru crypto", "queued"},
          {"admit", "a1"},
          {"prompt a1", ""},
          {"place a1", "granted"},
          {"counts", "waiting 0, at user 1, standing 0, prompts 1+0, lane waiters 0, bytes 0"},
          {"end a1", ""},
          {"counts", kNothingHeld}}},
    };
    for (const Story& story : stories) {
        play(story);
    }
}

// At its prompt a1 gives the lane up, and b1 may take it; a2 may not, because its server has a run
// under way and is at the user. Back from the prompt, a1 only joins the lane's waiters:
// giveIdleLane does nothing while b1 holds the lane, and it is the release at b1's end that grants
// it. After a stop, a1 goes on without the lane, so its next yield finds no lane to give up and
// asks for none.
TEST(SchedulerPolicy, ARunLetsTheLaneGoAtAPromptAndBetweenSlicesAndGetsItBack) {
    // A yielding run joins the waiters only after its release has looked for the next turn, so it
    // cannot be granted there. The admit that follows finds it, grants the lane and itself returns
    // none. At 90, a1 has been charged two slices of 45, so b1, which used nothing, goes first;
    // the release grants nothing then, as requests are admitted by an admit. When b1 ends, or is
    // put back, a1 is already among the waiters and gets the lane without another admit.
    const std::vector<Story> stories = {
        {"at a prompt another server's request takes the lane; back, the run waits for it",
         {{"submit a1 a.ru crypto", "queued"},
          {"submit a2 a.ru crypto", "queued"},
          {"submit b1 b.ru crypto", "queued"},
          {"admit", "a1"},
          {"admit", "none"},
          {"prompt a1", ""},
          {"admit", "b1"},
          {"back a1", "asks lane"},
          {"idle-lane", ""},
          {"grants", ""},
          {"counts", "waiting 1, at user 0, standing 0, prompts 0+0, lane waiters 1, bytes 0"},
          {"end b1", ""},
          {"grants", "lane a1"},
          {"end a1", ""},
          {"admit", "a2"},
          {"end a2", ""},
          {"counts", kNothingHeld}}},
        {"between slices a server that waited goes first, and the slices go on after",
         {{"submit a1 a.ru crypto", "queued"},
          {"admit", "a1"},
          {"time 45", ""},
          {"yield a1", "asks lane"},
          {"admit", "none"},
          {"grants", "lane a1"},
          {"submit b1 b.ru crypto", "queued"},
          {"time 90", ""},
          {"yield a1", "asks lane"},
          {"grants", ""},
          {"admit", "b1"},
          {"time 91", ""},
          {"end b1", ""},
          {"grants", "lane a1"},
          {"end a1", ""},
          {"counts", kNothingHeld}}},
        {"the request whose turn it was got no thread: the run that waits takes the lane",
         {{"submit a1 a.ru crypto", "queued"},
          {"admit", "a1"},
          {"submit b1 b.ru crypto", "queued"},
          {"time 45", ""},
          {"yield a1", "asks lane"},
          {"admit", "b1"},
          {"putback b1", ""},
          {"grants", "lane a1"},
          {"end a1", ""},
          {"admit", "b1"},
          {"end b1", ""},
          {"counts", kNothingHeld}}},
        {"stopping: the runs that wait for the lane go on without it",
         {{"submit a1 a.ru crypto", "queued"},
          {"submit b1 b.ru crypto", "queued"},
          {"admit", "a1"},
          {"prompt a1", ""},
          {"admit", "b1"},
          {"back a1", "asks lane"},
          {"stop", ""},
          {"grants", "no lane a1"},
          {"yield a1", "held none"},
          {"end a1", ""},
          {"end b1", ""},
          {"counts", kNothingHeld}}},
    };
    for (const Story& story : stories) {
        play(story);
    }
}

// Being at a prompt and having a place for it are counted apart. With a1, b1 and c1 all at their
// prompts, 3 are at the user, while places stand at 1 taken and 1 waiting; c1 was refused a place
// but still counts at the user until it ends.
TEST(SchedulerPolicy, PromptsTakeTheirPlacesInTurnAfterTheirServersWindow) {
    SchedulerPolicy::Limits limits;
    limits.promptsAtOnce = 1;
    limits.promptsWaiting = 1;
    // In the second story the window does not keep its own server's crypto request from the lane,
    // since laneMayTake allows as many at the user as there are windows. It holds back only the
    // prompt, which waits outside the line for places: prompts stay 0+0 until w1 ends and the
    // place is granted.
    const std::vector<Story> stories = {
        {"a place each, one waits, the rest are refused; the waiter takes the place freed",
         {{"submit a1 a.ru crypto", "queued"},
          {"submit b1 b.ru crypto", "queued"},
          {"submit c1 c.ru crypto", "queued"},
          {"admit", "a1"},
          {"prompt a1", ""},
          {"admit", "b1"},
          {"prompt b1", ""},
          {"admit", "c1"},
          {"prompt c1", ""},
          {"place a1", "granted"},
          {"place b1", "waits"},
          {"place c1", "refused"},
          {"counts", "waiting 0, at user 3, standing 0, prompts 1+1, lane waiters 0, bytes 0"},
          {"prompt-ended a1", ""},
          {"grants", "place b1"},
          {"end a1", ""},
          {"end b1", ""},
          {"end c1", ""},
          {"counts", kNothingHeld}},
         limits},
        {"a prompt waits for its own server's window to end",
         {{"submit w1 a.ru windows", "queued"},
          {"submit a1 a.ru crypto", "queued"},
          {"admit windows", "w1"},
          {"admit", "a1"},
          {"prompt a1", ""},
          {"place a1", "waits"},
          {"counts", "waiting 0, at user 2, standing 0, prompts 0+0, lane waiters 0, bytes 0"},
          {"end w1", ""},
          {"grants", "place a1"},
          {"prompt-ended a1", ""},
          {"end a1", ""},
          {"counts", kNothingHeld}},
         limits},
    };
    for (const Story& story : stories) {
        play(story);
    }
}

// Places are counted per server over all kinds of work together. In the first story a.ru holds 2
// and the bank would hold 1, so the later of a.ru's requests gives way; the bank's second would
// make 2 where no other server holds more than 1, and is refused.
TEST(SchedulerPolicy, WhenAllThatWaitsIsFullAServerHoldingFewerGetsIn) {
    SchedulerPolicy::Limits limits;
    limits.waitingInAll = 3;
    // One general request at a time makes the bank's two early runs go through while nobody waits.
    // They must not count against it later: with all 3 places full, k3 still pushes out a2.
    SchedulerPolicy::Limits oneAtATime = limits;
    oneAtATime.generalAtOnce = 1;
    SchedulerPolicy::Limits fourPlaces = limits;
    fourPlaces.waitingInAll = 4;
    // Its story shows the place kept for a server pushed out. After x1 and a1 have run, b1 and k1
    // wait, and n1 makes 3 of 4; n2 is refused all the same, because the last place is kept for
    // a.ru. a3 takes it and is admitted before n1, although it was submitted later, because a.ru
    // kept the turn a2 had.
    SchedulerPolicy::Limits fourOneAtATime = fourPlaces;
    fourOneAtATime.generalAtOnce = 1;
    const std::vector<Story> stories = {
        {"a server holding most gives way to one holding fewer; the bank holding most is refused",
         {{"submit a1 a.ru general", "queued"},
          {"submit a2 a.ru general", "queued"},
          {"submit b1 b.ru windows", "queued"},
          {"time 5000000000", ""},
          {"submit k1 bank.ru crypto", "queued, pushed out a2"},
          {"submit k2 bank.ru crypto", "refused"},
          {"counts", "waiting 3, at user 0, standing 0, prompts 0+0, lane waiters 0, bytes 0"}},
         limits},
        {"one that would hold more than any other is refused, whoever holds most gives way",
         {{"submit a1 a.ru general", "queued"},
          {"submit a2 a.ru general", "queued"},
          {"submit b1 b.ru general", "queued"},
          {"submit a3 a.ru general", "refused"},
          {"time 5000000000", ""},
          {"submit c1 c.ru general", "queued, pushed out a2"},
          {"submit c2 c.ru general", "refused"}},
         limits},
        {"a place pushed out keeps its server's turn, and a place, for the request it asks again "
         "with",
         {{"submit x1 x.ru crypto", "queued"},
          {"submit a1 a.ru general", "queued"},
          {"submit a2 a.ru crypto", "queued"},
          {"submit b1 b.ru general", "queued"},
          {"time 5000000000", ""},
          {"submit k1 bank.ru general", "queued, pushed out a2"},
          {"admit", "x1"},
          {"end x1", ""},
          {"admit", "a1"},
          {"end a1", ""},
          {"submit n1 new.ru crypto", "queued"},
          {"submit n2 new2.ru crypto", "refused"},
          {"submit a3 a.ru crypto", "queued"},
          {"admit", "a3"},
          {"end a3", ""},
          {"admit", "n1"},
          {"end n1", ""},
          {"admit", "b1"},
          {"end b1", ""},
          {"admit", "k1"},
          {"end k1", ""},
          {"counts", "waiting 0, at user 0, standing 0, prompts 0+0, lane waiters 0, bytes 0"}},
         fourOneAtATime},
        {"places used while none waited leave a server no worse placed than a crowd",
         {{"submit k1 bank.ru general", "queued"},
          {"admit", "k1"},
          {"end k1", ""},
          {"submit k2 bank.ru general", "queued"},
          {"admit", "k2"},
          {"end k2", ""},
          {"submit a1 a.ru general", "queued"},
          {"submit a2 a.ru general", "queued"},
          {"submit c1 c.ru general", "queued"},
          {"time 5000000000", ""},
          {"submit k3 bank.ru general", "queued, pushed out a2"}},
         oneAtATime},
        {"of servers holding as much, the user's own gives way last",
         {{"acted u.ru", ""},
          {"submit u1 u.ru general", "queued"},
          {"submit u2 u.ru general", "queued"},
          {"submit x1 x.ru general", "queued"},
          {"submit x2 x.ru general", "queued"},
          {"time 5000000000", ""},
          {"submit k1 bank.ru general", "queued, pushed out x2"},
          {"submit k2 bank.ru general", "refused"}},
         fourPlaces},
    };
    // The first story ends with its 3 places full and the second queues 3 more, so the stories
    // rely on each starting with an empty policy.
    for (const Story& story : stories) {
        play(story);
    }
}

// A hold gives each of its parts back once, however it is moved, split and
// joined.
TEST(SchedulerPolicy, AHoldGivesEachPartBackOnce) {
    // Stands in for the policy as the account that holds give back to, and records the parts in
    // the order they come, so that a missing, repeated or misplaced one shows.
    class Tally : public HoldAccount {
    public:
        void giveBack(HoldPart part, const HoldFor&) noexcept override {
            given.push_back(static_cast<unsigned>(part));
        }
        std::vector<unsigned> given;
    };
    // Declared outside the block, so that it outlives the holds that report to it as they are
    // destroyed.
    Tally tally;
    {
        Hold run(tally, HoldFor{1, "a.ru"},
                 static_cast<unsigned>(HoldPart::kServer) | static_cast<unsigned>(HoldPart::kLane) |
                     static_cast<unsigned>(HoldPart::kPlace));
        // From here run holds nothing, and its destruction would give nothing back unless it were
        // assigned again.
        Hold moved(std::move(run));
        Hold lane = moved.split(HoldPart::kLane);
        // The lane has already left moved, so a second split yields an empty hold, which converts
        // to false.
        EXPECT_FALSE(moved.split(HoldPart::kLane));
        lane.reset();
        lane.reset();
        // The joined part now belongs to moved; the temporary is left empty and gives nothing back
        // when it goes.
        moved.join(Hold(tally, HoldFor{1, "a.ru"}, static_cast<unsigned>(HoldPart::kAtPrompt)));
        // run was declared first and is destroyed last, after lane and moved, both empty by then.
        // It gives back the three parts left.
        run = std::move(moved);
    }
    const auto part = [](HoldPart held) { return static_cast<unsigned>(held); };
    // The lane comes first because it was reset by hand. The rest follow in the hold's own order,
    // not the order they were taken in: the server goes last, even after the prompt part that
    // joined later.
    EXPECT_EQ(tally.given,
              (std::vector<unsigned>{part(HoldPart::kLane), part(HoldPart::kPlace),
                                     part(HoldPart::kAtPrompt), part(HoldPart::kServer)}));
}

// The policy ends with a window standing and a prompt of its server waiting
// for its end: what they hold goes back to accounts that still stand, and
// nothing is granted as they go (a part given back only lowers counts).
TEST(SchedulerPolicy, EndsWithAWindowStandingAndAPromptWaitingForIt) {
    // No step ends w1, c1 or c2, so all three are still under way when the policy goes. The 2 at
    // the user are the window and c1's prompt, which has no place yet and therefore shows as 0+0.
    play({"the policy ends with a window standing and a prompt waiting for it",
          {{"submit w1 a.ru windows", "queued"},
           {"admit", "w1"},
           {"stand w1", ""},
           {"submit c1 a.ru crypto", "queued"},
           {"admit", "c1"},
           {"place c1", "waits"},
           {"submit c2 b.ru crypto", "queued"},
           {"prompt c1", ""},
           {"admit", "c2"},
           {"yield c2", "asks lane"},
           {"counts", "waiting 0, at user 2, standing 1, prompts 0+0, lane waiters 0, bytes 0"}}});
}

// Sites that ask for certificate windows at one moment never pass the
// lasting bound together: a window is counted as its room is granted.
TEST(SchedulerPolicy, CertificateWindowsAskedAtOneMomentStayWithinTheirShare) {
    // Were a window counted only once it opened, requests made before the first one opened would
    // all see the same free room and pass together.
    play(schedulertest::certificateWindowsAskedAtOnce());
}

}  // namespace

}  // namespace scheduler_policy_test
