#pragma once

// Plays a crowd's strategy against the bank on the scheduler's policy, as
// its face would, in simulated time, and checks the properties that bound
// the bank's wait. Every event goes through the table driver, so what was
// played is a table story that replays as it was printed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/testing/scheduler_adversary_strategy.h"
#include "host/testing/scheduler_policy_driver.h"

namespace adversary {

// The properties, for a bank the user never dealt with beside servers the
// user never dealt with, in the policy's time (each unit takes what its
// bytes cost, WorkCosts):
//  a: a request of a server that came into the scheduler after the bank's
//     request (a new name) starts before it only with a shorter turn (a
//     lane slice or a job shorter than the bank's own; windows and prompts
//     all alike), and only once the bank has had a turn in the play (which
//     may have spent its share): a newcomer joins the order at its average,
//     with no lag, so its turn ends no earlier than the bank's would;
//  b: the bank's small request (1 MiB or less) is answered within 1 s of
//     its taking a place beside up to 100 of the crowd's servers (those
//     with work in the scheduler at some moment of its wait), within 5 s
//     beside any number; a window is answered when it is shown. A large
//     crypto run that used the lane has its next slice within its fair
//     share of the lane's seconds: from its asking again, before its share
//     of the lane's working time meanwhile (each second over the servers
//     with crypto work in the scheduler) passes three maximal units (the
//     slice it had, the lag the order allows, the unit under way as it
//     asked), however many servers there are and whatever their units.
//     Left out of the time to an answer: while the bank's own prompt
//     stands, and while every
//     place it waits for on the screen (the desktop's, for a window; the
//     prompts' and the desktop's, for a prompt) is taken by windows and
//     prompts standing, it holding its place, and while the bytes a save of
//     the bank's waits for are held by saves on the screen (its own, or
//     those of a save asked before it that waits for them too); a chooser
//     never waits for bytes saves hold. A place pushed out is asked
//     again with, as the same work: its time runs on from its first place,
//     and counts while it is out;
//  c: the bank's places are pushed out no more often than any other place
//     at their level old enough to be pushed out (a lot among them); and a
//     bank refused for want of a place, asking again within a second each
//     time, has one within a minute (a refusal is no lot: the refused keep
//     their place in line);
//  d: a server back from the forgotten idle is placed no better than one
//     that stayed: as a newcomer in (a);
//  e: the bank's window request is never refused for the bytes at windows
//     (its save no larger than what saves share); a save of a newcomer that
//     takes the bytes the bank's save waits for breaks (a), "window bytes".
struct Violation {
    char property = 'a';
    // The bank's wait it was seen in ("crypto large", "prompt", ...), and
    // what of the bank's the crowd took: "lane", "runs", "desktop",
    // "memory", "window bytes", "prompts", "places", "refusals" (no place within a minute),
    // or "forgetting" (the turn kept for its place pushed out); for (b), the
    // bound passed: "1 s", "5 s", or "share" (a next slice's).
    std::string wait;
    std::string via;
    std::string what;
    // Where the story shows it: the lines up to it, with it.
    size_t lines = 0;
    int64_t atMs = 0;

    // "b crypto large memory": one finding of the search.
    std::string key() const;
};

// One wait of the bank: for its request to start, or for its prompt's place;
// or its time to an answer (b), counted as (b) counts it, ("crypto
// answered", "crypto large next slice"; started: answered).
struct BankWait {
    std::string label;
    int64_t sinceMs = 0;
    int64_t waitedMs = 0;
    bool started = false;
    // Still open at the horizon: it lasted at least waitedMs.
    bool atHorizon = false;
    // Still open when the play's events ran out: waitedMs is only what was
    // played, no figure of the policy's.
    bool cut = false;
    // A time to an answer (b): the crowd's servers beside it.
    size_t beside = 0;
};

struct Outcome {
    std::vector<policytest::Step> story;
    // The first violation of each property in each of the bank's waits.
    std::vector<Violation> violations;
    std::vector<BankWait> waits;
    size_t events = 0;
    // The events ran out before the horizon with the bank's work not done.
    bool cut = false;
    // The units of others' work that went before the bank while it waited.
    size_t passed = 0;
    // The bank's places pushed out.
    size_t bankPushedOut = 0;
    // The bank's longest wait, started or not.
    int64_t worstMs() const;
    const Violation* find(const std::string& key) const;
};

struct PlayOptions {
    // Stops at the first violation of this key.
    std::string until;
    // Events played on the policy at most: a crowd of short jobs may take
    // many.
    size_t mostEvents = 40000;
    // Without the story: the search only needs the figures.
    bool keepStory = true;
};

Outcome play(const Strategy& strategy, const PlayOptions& options = {});

// The story as a table in the scheduler tests' form, up to lines.
std::string printStory(const std::string& name, const std::vector<policytest::Step>& story,
                       size_t lines, const SchedulerLimits& limits);

}  // namespace adversary
