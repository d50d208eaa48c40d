// Each rule the scheduler mended, put back in a build of the policy of its
// own (scheduler_plants.h), is caught: by the bounded search the tests run,
// or, where no crowd it plays reaches the rule, by a table test the
// scheduler's tests play as it is.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <string>

#include "host/dispatcher/scheduler_plants.h"
#include "host/testing/scheduler_adversary_game.h"
#include "host/testing/scheduler_adversary_search.h"
#include "host/testing/scheduler_adversary_strategy.h"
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

// A known crowd (adversary::knownStrategies, named by the start of its name)
// played with the plant in force until the finding of key breaks; the
// finding is printed with its seconds, and its story where it is short
// enough to read. Without a plant the crowd breaks nothing, as the
// adversary's tests show.
bool knownCrowdBreaksWith(SchedulerPlant plant, const char* crowd, const std::string& key) {
    constexpr size_t kReadableLines = 400;
    for (const adversary::KnownStrategy& known : adversary::knownStrategies()) {
        if (std::strncmp(known.name, crowd, std::strlen(crowd)) != 0) {
            continue;
        }
        adversary::PlayOptions options;
        options.until = key;
        options.mostEvents = 400000;
        const Planted planted(plant);
        const adversary::Outcome outcome = adversary::play(known.strategy, options);
        const adversary::Violation* found = outcome.find(key);
        if (found == nullptr) {
            return false;
        }
        adversary::Finding finding;
        finding.violation = *found;
        finding.found = finding.shrunk = known.strategy;
        if (found->lines <= kReadableLines) {
            finding.story = outcome.story;
            std::cout << "found (" << key << ") by " << known.name << ":\n"
                      << adversary::printFinding(finding);
        } else {
            std::cout << "found (" << key << ") by " << known.name << ", a story of "
                      << found->lines << " lines: (" << found->property << ") " << found->what
                      << "\n"
                      << adversary::describe(known.strategy);
        }
        return true;
    }
    ADD_FAILURE() << "no known crowd is named " << crowd;
    return false;
}

// Each table test passes without its plant: what fails below is the plant.
TEST(SchedulerPlants, TheCatchingTablesPassWithoutAPlant) {
    schedulertest::playServersOwedBeyondTheBound();
    policytest::play(schedulertest::certificateWindowsAskedAtOnce());
    schedulertest::playPlaces(schedulertest::keptTurnsHoldAPlaceAndLapse());
    schedulertest::playPushOutsDrawnEvenly();
}

// The bounded search reaches no crowd of 1,024 servers pushed out: the
// owed servers' table catches the bound set back.
TEST(SchedulerPlants, OwedServersKeptTo1024AreCaughtByTheOwedTable) {
    EXPECT_GT(failuresWith(SchedulerPlant::kOwedKeptTo1024,
                           [] { schedulertest::playServersOwedBeyondTheBound(); }),
              0u);
}

// A place pushed out that takes its server's turn with it: the server
// asks again as a newcomer. The bounded search no longer reaches it (in the
// order by deadline a kept turn brings at most one slice of lag, and a
// place younger than 5 s never gives way), so the waiting places' table
// catches it: the turn kept is not the one the server had.
TEST(SchedulerPlants, APushedOutPlaceLosingItsTurnIsCaughtByThePlacesTable) {
    EXPECT_GT(failuresWith(
                  SchedulerPlant::kPushOutLosesItsTurn,
                  [] { schedulertest::playPlaces(schedulertest::keptTurnsHoldAPlaceAndLapse()); }),
              0u);
}

// The newest place pushed out: the bounded search no longer reaches it (no
// place younger than 5 s gives way, and the bank's small request is served
// sooner), so the even draw's table catches it: the lot falls on the last
// to come alone.
TEST(SchedulerPlants, AnAimedPushOutIsCaughtByTheEvenDraw) {
    EXPECT_GT(failuresWith(SchedulerPlant::kAimedPushOut,
                           [] { schedulertest::playPushOutsDrawnEvenly(); }),
              0u);
}

// Lasting windows counted once they stand: sites that ask at one moment
// pass the bound together, and the bank's chooser finds no place.
TEST(SchedulerPlants, LastingWindowsCountedAtTheirStartAreCaughtByTheCertificateTable) {
    EXPECT_GT(
        failuresWith(SchedulerPlant::kLastingCountedAtItsStart,
                     [] { policytest::play(schedulertest::certificateWindowsAskedAtOnce()); }),
        0u);
}

// A run that keeps its turn between slices holds the lane for its whole
// job: the bank's small request waits past its bound (b).
TEST(SchedulerPlants, ARunKeepingItsTurnBetweenSlicesIsCaughtByTheBoundedSearch) {
    EXPECT_FALSE(boundedFindingsWith(SchedulerPlant::kSliceKeepsItsTurn).empty());
}

// The same rule keeps the bank's own large digest from its next slice past
// its fair share of the lane's seconds: beside a hundred servers' digests
// of 16 MiB, each run admitted goes through its whole job first.
TEST(SchedulerPlants, ARunKeepingItsTurnBetweenSlicesKeepsALargeRunPastItsShare) {
    adversary::Crowd crowd;
    crowd.servers = 100;
    crowd.kind = WorkKind::kCrypto;
    crowd.megabytes = 16;
    crowd.unitMs = 0;
    adversary::Strategy strategy;
    strategy.crowds = {crowd};
    strategy.bank.kind = WorkKind::kCrypto;
    strategy.bank.megabytes = 16;
    strategy.bank.arriveMs = 100;
    const std::string key = "b crypto large next slice share";
    EXPECT_EQ(adversary::play(strategy).find(key), nullptr);
    const Planted planted(SchedulerPlant::kSliceKeepsItsTurn);
    const adversary::Outcome outcome = adversary::play(strategy);
    const adversary::Violation* found = outcome.find(key);
    ASSERT_NE(found, nullptr);
    std::cout << "found (" << key << "): " << found->what << "\n";
}

// Arrival order, every new turn behind every turn waiting whatever it
// costs: the lane takes a slice of each of the crowd's servers before the
// bank's digest of a byte, a second beside a hundred of them (b).
TEST(SchedulerPlants, TheArrivalOrdersLaneRoundIsCaughtByTheBoundedSearch) {
    EXPECT_FALSE(boundedFindingsWith(SchedulerPlant::kArrivalOrder).empty());
}

TEST(SchedulerPlants, TheArrivalOrdersLaneRoundIsCaughtByAKnownCrowd) {
    EXPECT_TRUE(knownCrowdBreaksWith(SchedulerPlant::kArrivalOrder,
                                     "100 servers looping digests of 4 MiB",
                                     "b crypto answered 1 s"));
}

// Turns kept for places pushed out, never lapsing and holding no place: no
// crowd the adversary plays is kept past its bound by them (a kept turn
// brings at most one slice of lag into the order, whether it lapses or not,
// and push-outs come four a second at most), so the waiting places' table
// catches them: a newcomer gets the place the kept turn holds, and the
// server asks again with its turn after it should have lapsed.
TEST(SchedulerPlants, KeptTurnsThatNeverLapseAreCaughtByThePlacesTable) {
    EXPECT_GT(failuresWith(
                  SchedulerPlant::kKeptTurnsNeverLapse,
                  [] { schedulertest::playPlaces(schedulertest::keptTurnsHoldAPlaceAndLapse()); }),
              0u);
}

// Push-outs unbounded in rate, young places among them: 540 servers'
// choosers asking again at once push the bank's chooser out of its place
// again and again, and its time out of its place passes five seconds (b).
TEST(SchedulerPlants, PushOutsThatChurnAreCaughtByAKnownCrowd) {
    EXPECT_TRUE(knownCrowdBreaksWith(SchedulerPlant::kPushOutsChurn,
                                     "540 servers churning the places with choosers",
                                     "b windows answered 5 s"));
}

// Saves that may take the choosers' reserve: four servers' saves of 320 MiB
// fill all that may wait at windows, and the bank's chooser waits a minute
// for one of them to end, though the desktop has places free (b).
TEST(SchedulerPlants, SavesTakingTheChoosersReserveAreCaughtByAKnownCrowd) {
    EXPECT_TRUE(knownCrowdBreaksWith(SchedulerPlant::kReserveTakenBySaves,
                                     "four servers' saves of 320 MiB standing a minute beside the "
                                     "bank's chooser",
                                     "b windows answered 5 s"));
}

}  // namespace
