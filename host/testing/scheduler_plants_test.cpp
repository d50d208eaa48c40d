// Each rule the scheduler mended, put back in a build of the policy of its
// own (scheduler_plants.h), is caught: by the bounded search the tests run,
// or, where no crowd it plays reaches the rule, by a table test the
// scheduler's tests play as it is.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <set>
#include <string>

#include "host/dispatcher/scheduler_plants.h"
#include "host/testing/scheduler_adversary_search.h"
#include "host/testing/scheduler_plant_catches.h"
#include "host/testing/scheduler_policy_driver.h"

namespace {

// The plant in force for as long as it lives.
class Planted {
public:
    explicit Planted(SchedulerPlant plant) {
        schedulerPlants.store(static_cast<unsigned>(plant), std::memory_order_relaxed);
    }
    ~Planted() { schedulerPlants.store(0, std::memory_order_relaxed); }
    Planted(const Planted&) = delete;
    Planted& operator=(const Planted&) = delete;
};

// The failures a table test reports with the plant in force, caught here.
size_t failuresWith(SchedulerPlant plant, const std::function<void()>& test) {
    ::testing::TestPartResultArray failures;
    {
        const ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        const Planted planted(plant);
        test();
    }
    return static_cast<size_t>(failures.size());
}

// The findings of the bounded search with the plant in force, by key: it
// stops at its first (without a plant it finds none, as the scheduler's
// tests show).
std::set<std::string> boundedFindingsWith(SchedulerPlant plant) {
    adversary::SearchSummary summary;
    {
        const Planted planted(plant);
        adversary::boundedSearch(
            summary, [](uint64_t, const std::string&) {}, true);
    }
    std::set<std::string> keys;
    for (const auto& [key, finding] : summary.findings) {
        keys.insert(key);
        std::cout << "found (" << key << "):\n" << adversary::printFinding(finding);
    }
    return keys;
}

// Each table test passes without its plant: what fails below is the plant.
TEST(SchedulerPlants, TheCatchingTablesPassWithoutAPlant) {
    schedulertest::playServersOwedBeyondTheBound();
    policytest::play(schedulertest::certificateWindowsAskedAtOnce());
}

// The bounded search reaches no crowd of 1,024 servers pushed out: the
// owed servers' table catches the bound set back.
TEST(SchedulerPlants, OwedServersKeptTo1024AreCaughtByTheOwedTable) {
    EXPECT_GT(failuresWith(SchedulerPlant::kOwedKeptTo1024,
                           [] { schedulertest::playServersOwedBeyondTheBound(); }),
              0u);
}

// A place pushed out that takes its server's turn with it: the bank asked
// again after its push-out waits behind what came since (the whole search
// finds a and b broken).
TEST(SchedulerPlants, APushedOutPlaceLosingItsTurnIsCaughtByTheBoundedSearch) {
    EXPECT_FALSE(boundedFindingsWith(SchedulerPlant::kPushOutLosesItsTurn).empty());
}

// The newest place pushed out: each new name takes the bank's (the whole
// search finds c broken).
TEST(SchedulerPlants, AnAimedPushOutIsCaughtByTheBoundedSearch) {
    EXPECT_FALSE(boundedFindingsWith(SchedulerPlant::kAimedPushOut).empty());
}

// Lasting windows counted once they stand: sites that ask at one moment
// pass the bound together, and the bank's chooser finds no place.
TEST(SchedulerPlants, LastingWindowsCountedAtTheirStartAreCaughtByTheCertificateTable) {
    EXPECT_GT(
        failuresWith(SchedulerPlant::kLastingCountedAtItsStart,
                     [] { policytest::play(schedulertest::certificateWindowsAskedAtOnce()); }),
        0u);
}

// A run that keeps its turn between slices goes on before those that
// waited: the bank waits for more than one slice of it (the whole search
// finds b broken).
TEST(SchedulerPlants, ARunKeepingItsTurnBetweenSlicesIsCaughtByTheBoundedSearch) {
    EXPECT_FALSE(boundedFindingsWith(SchedulerPlant::kSliceKeepsItsTurn).empty());
}

}  // namespace
