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
// user never dealt with:
//  a: no request of a server that came into the scheduler after the bank's
//     request (a new name) starts before it;
//  b: the bank's request waits for at most one unit (slice, job, window or
//     prompt) of each server that had work when it came, and for none of
//     the work that came after it;
//  c: the bank's places are pushed out (or the bank refused for one) no
//     more often than any other place at their level;
//  d: a server back from the forgotten idle is placed no better than one
//     that stayed: none of its requests starts before the bank's that came
//     first.
struct Violation {
    char property = 'a';
    // The bank's wait it was seen in ("crypto large", "prompt", ...), and
    // what of the bank's the crowd took: "lane", "runs", "desktop",
    // "memory", "prompts", "places", or "forgetting" (the turn kept for its
    // place pushed out).
    std::string wait;
    std::string via;
    std::string what;
    // Where the story shows it: the lines up to it, with it.
    size_t lines = 0;
    int64_t atMs = 0;

    // "b crypto large memory": one finding of the search.
    std::string key() const;
};

// One wait of the bank: for its request to start, or for its prompt's place.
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
