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

}  // namespace
