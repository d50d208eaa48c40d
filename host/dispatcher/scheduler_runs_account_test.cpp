// The account of general and file runs at once, by a table of runs taken
// and ended.

#include "host/dispatcher/scheduler_runs_account.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RunsAccount, BoundsEachKindsRunsAtOnce) {
    struct Case {
        std::string name;
        size_t general = 0;
        size_t files = 0;
        bool generalMayStart = false;
        bool filesMayStart = false;
    };
    // Of four general and two file places.
    const std::vector<Case> cases = {
        {"none running", 0, 0, true, true},
        {"general full, files free", 4, 0, false, true},
        {"files full, general free", 3, 2, true, false},
        {"both full", 4, 2, false, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        RunsAccount runs{SchedulerLimits{}};
        std::vector<Hold> held;
        for (size_t run = 0; run < test.general + test.files; ++run) {
            const WorkKind kind = run < test.general ? WorkKind::kGeneral : WorkKind::kFiles;
            held.push_back(runs.take(HoldFor{run + 1, "a.ru", kind}));
        }
        EXPECT_EQ(runs.mayStart(WorkKind::kGeneral), test.generalMayStart);
        EXPECT_EQ(runs.mayStart(WorkKind::kFiles), test.filesMayStart);
        EXPECT_EQ(runs.running(WorkKind::kGeneral), test.general);
        EXPECT_EQ(runs.running(WorkKind::kFiles), test.files);
        held.clear();
        EXPECT_EQ(runs.running(WorkKind::kGeneral) + runs.running(WorkKind::kFiles), 0u);
    }
}

// Large jobs (above 2 MiB of 512) leave a kind that has more than one place
// one of them; a job never takes the last place one that waits could take.
TEST(RunsAccount, LargeJobsLeaveAPlaceAndTheLastPlaceOfOneThatWaitsIsKept) {
    constexpr size_t kLarge = 100 * 1024 * 1024;
    constexpr size_t kSmall = 2 * 1024 * 1024;
    struct Case {
        std::string name;
        WorkKind kind = WorkKind::kGeneral;
        size_t large = 0;
        size_t small = 0;
        size_t placesForLarge = 0;
        size_t placesForSmall = 0;
        // Whether a small job, then a large one, would take the last place
        // a large job that waits could take.
        bool smallTakesLarges = false;
        bool largeTakesLarges = false;
    };
    const std::vector<Case> cases = {
        {"none running", WorkKind::kGeneral, 0, 0, 3, 4, false, false},
        {"two large: one place left for large", WorkKind::kGeneral, 2, 0, 1, 2, false, true},
        {"three large: the last place a small one's", WorkKind::kGeneral, 3, 0, 0, 1, false, false},
        {"two large and a small one", WorkKind::kGeneral, 2, 1, 1, 1, true, true},
        {"small ones may take every place", WorkKind::kGeneral, 0, 3, 1, 1, true, true},
        {"one large file job at once", WorkKind::kFiles, 1, 0, 0, 1, false, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        RunsAccount runs{SchedulerLimits{}};
        std::vector<Hold> held;
        for (size_t run = 0; run < test.large + test.small; ++run) {
            const size_t bytes = run < test.large ? kLarge : kSmall;
            held.push_back(runs.take(HoldFor{run + 1, "a.ru", test.kind, bytes}));
        }
        EXPECT_EQ(runs.placesFor(test.kind, kLarge), test.placesForLarge);
        EXPECT_EQ(runs.placesFor(test.kind, kSmall), test.placesForSmall);
        EXPECT_EQ(runs.takesPlaceOf(test.kind, kSmall, kLarge), test.smallTakesLarges);
        EXPECT_EQ(runs.takesPlaceOf(test.kind, kLarge, kLarge), test.largeTakesLarges);
        held.clear();
        EXPECT_EQ(runs.placesFor(test.kind, kLarge), test.kind == WorkKind::kFiles ? 1u : 3u);
    }
}

}  // namespace
