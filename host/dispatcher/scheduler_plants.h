#pragma once

// Rules the scheduler mended, each of which can be put back as it was in a
// build of the policy that only tests link (QUOLT_SCHEDULER_PLANTS): a test
// plants one and shows that the tables or the adversary's search catch it.
// In every other build each is a constant false and its branch is gone.
enum class SchedulerPlant : unsigned {
    // Idle servers owed a turn kept only up to 1,024, not 4,096.
    kOwedKeptTo1024 = 1U << 0,
    // A waiting place pushed out takes its server's turn with it.
    kPushOutLosesItsTurn = 1U << 1,
    // The place that gives way when all that waits is full is the newest of
    // the servers holding most, not one drawn by lot.
    kAimedPushOut = 1U << 2,
    // A lasting window is counted once it stands, not when its room is
    // granted.
    kLastingCountedAtItsStart = 1U << 3,
    // A run between slices keeps the turn it ran on.
    kSliceKeepsItsTurn = 1U << 4,
    // Arrival order: every new turn behind every turn waiting, each turn
    // alike whatever it costs, instead of the earliest eligible deadline.
    kArrivalOrder = 1U << 5,
    // A turn kept for a server whose place was pushed out never lapses and
    // holds no waiting place.
    kKeptTurnsNeverLapse = 1U << 6,
    // Push-outs unbounded in rate, a young place pushed out like any other,
    // and a server refused for want of a place keeps no place in line.
    kPushOutsChurn = 1U << 7,
    // Saves may take the reserve kept for the choosers' bytes at windows.
    kReserveTakenBySaves = 1U << 8,
};

#ifdef QUOLT_SCHEDULER_PLANTS

#include <atomic>

// The plants in force, set by the tests (schedulertest::Planted).
inline std::atomic<unsigned> schedulerPlants{0};

inline bool planted(SchedulerPlant plant) noexcept {
    return (schedulerPlants.load(std::memory_order_relaxed) & static_cast<unsigned>(plant)) != 0;
}

#else

constexpr bool planted(SchedulerPlant /*plant*/) noexcept {
    return false;
}

#endif
