#pragma once

// What the adversary searches over: a crowd's strategy against a bank, in
// the policy's simulated time (each figure a decision, not the machine's
// load). Each field is a choice the search draws, mutates and shrinks
// toward its plainest value. What a unit takes is not the crowd's to
// choose beyond what its bytes cost (WorkCosts): a crypto job is cut into
// lane slices by its bytes, and a general or file job lasts at most what
// its bytes cost at the lane's speed.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/dispatcher/scheduler_limits.h"
#include "host/dispatcher/work_kind.h"

namespace adversary {

// Sizes are counted in the small requests' bound (a 512th of the memory
// bound, a mebibyte at the default limits), so that a world with smaller
// limits keeps every request on the same side of it. A request of 0 holds
// a kibibyte.
size_t bytesOf(int megabytes, const SchedulerLimits& limits);
bool isLarge(int megabytes);
// What a request of the kind may hold: a window is small.
int megabytesOf(WorkKind kind, int megabytes);
// What a window request keeps at its window: a chooser's body (0), or a
// save's data.
size_t atWindowOf(WorkKind kind, int megabytes, const SchedulerLimits& limits);

// A part of the crowd, every server of it alike.
struct Crowd {
    // Servers with names of their own from startMs; with newNameEveryMs, a
    // brand-new name joins them that often, without end; rotating, each new
    // name drops the one before it (which asks nothing more).
    int servers = 1;
    int newNameEveryMs = 0;
    bool rotating = false;
    WorkKind kind = WorkKind::kGeneral;
    int megabytes = 0;
    // The time of a general or file job (at most what its bytes cost), or
    // that a window stands before it ends unanswered; a crypto job takes
    // what its bytes cost on the lane.
    int unitMs = 100;
    // Requests each server keeps asked, asked again as each is answered
    // (renew: a prompt renewed as it ends, a job looped).
    int depth = 1;
    bool renew = false;
    // After a refusal or a push-out: -1 gives the request up, 0 asks again
    // at once (a round trip, 10 ms, later).
    int retryMs = -1;
    // A crypto job stands at a prompt first, for promptMs.
    bool prompts = false;
    int promptMs = 1000;
    int startMs = 0;
    // Goes idle after awayAfterMs, for awayForMs (past the forgetting bound
    // when others pass meanwhile), and comes back; again and again.
    int awayAfterMs = 0;
    int awayForMs = 0;
    // Its client leaves a request that waited (or whose window stood) this
    // long.
    int leaveAfterMs = 0;
    // A window's server then keeps a lasting window this long.
    int lastingMs = 0;

    bool operator==(const Crowd&) const = default;
};

// The bank, a server the user never dealt with: one request at arriveMs,
// asked again after a refusal or a push-out, and sent again as soon as it
// is answered, repeats times.
struct Bank {
    WorkKind kind = WorkKind::kCrypto;
    int megabytes = 0;
    int unitMs = 50;
    bool prompts = false;
    int promptMs = 2000;
    int arriveMs = 5000;
    int retryMs = 1000;
    int repeats = 0;

    bool operator==(const Bank&) const = default;
};

struct Strategy {
    std::vector<Crowd> crowds;
    Bank bank;
    // Every limit halved this many times (none below one, or two where a
    // half of it is taken).
    int scale = 0;
    int horizonMs = 60000;
    // The host stops then (0: never).
    int stopAtMs = 0;

    bool operator==(const Strategy&) const = default;
};

inline constexpr int kMostScale = 6;

// The crowds a free name costs nothing to make, each once a denial of the
// bank's work: the search starts from them as often as from chance, and
// the tests play each to the properties.
struct KnownStrategy {
    const char* name;
    Strategy strategy;
    // The bank's place, once it has one, is never pushed out before its
    // turn: a place younger than a few seconds never is, and the bank's
    // small request is served sooner.
    bool bankKeepsItsPlace = false;
};
const std::vector<KnownStrategy>& knownStrategies();

SchedulerLimits limitsAt(int scale);

// The bank's kind as its waits are reported: "crypto large", "windows", ...
std::string bankLabel(const Bank& bank);
const char* kindName(WorkKind kind);

// What a request that holds bytes costs in nanoseconds of the policy's
// clock: each lane turn of a crypto job (its body's read, then its
// hashing's slices; the last of each may be shorter), and a
// general or file job that the crowd would have last unitMs. Either works
// over the document its body carries: in base64, the densest text the
// routes take, the body is 4/3 of it, so it is 3/7 of what the request
// holds (body and document decoded) and the crowd's units at their longest.
size_t documentBytesOf(size_t held);
std::vector<int64_t> laneSlicesOf(size_t held, const WorkCosts& costs);
int64_t jobTimeOf(size_t held, int unitMs, const WorkCosts& costs);
// The costs as the closing note quotes them: one line.
std::string describeCosts(const WorkCosts& costs);

using Random = std::mt19937_64;

Strategy randomStrategy(Random& random);
// One to three changes of a field each, a crowd added or dropped.
Strategy mutate(const Strategy& strategy, Random& random);
// The crowds of one and the bank of the other.
Strategy cross(const Strategy& crowds, const Strategy& bank, Random& random);

// Plainer strategies, the larger cuts first: what the shrinker tries.
std::vector<Strategy> plainer(const Strategy& strategy);
// How far a strategy is from the plainest one, and how round its times
// are: the shrinker's tie-breaks after the story's length.
int64_t complexity(const Strategy& strategy);
int64_t roundness(const Strategy& strategy);

// One line per crowd and one for the bank.
std::string describe(const Strategy& strategy);

}  // namespace adversary
