// General jobs cannot be cut: a crowd's large ones hold memory and run
// places for as long as each runs. Played in the policy's time, a small job
// of the bank's starts beside them in what the first waiting large job does
// not need, and never delays that job's start.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "host/dispatcher/scheduler_policy.h"
#include "host/testing/scheduler_policy_driver.h"
#include "host/testing/scheduler_policy_world.h"

namespace scheduler_policy_backfill_test {

namespace {

using policytest::kMiB;
using policytest::kNothingHeld;
using policytest::Story;
using policytest::World;

constexpr LaneTime kMillisecond = 1000 * 1000;
constexpr LaneTime kSecond = 1000 * kMillisecond;

// Servers that loop general jobs as the host runs them: each request is
// first looked at (holding nothing, a millisecond) and queued again with
// what it holds, then runs for its time; once answered, its server asks
// again. The bank asks once, and its wait is from its ask to its answer.
class GeneralCrowd {
public:
    explicit GeneralCrowd(int servers, size_t jobBytes, LaneTime jobTime)
        : world_(SchedulerPolicy::Limits{}), jobBytes_(jobBytes), jobTime_(jobTime) {
        for (int server = 0; server < servers; ++server) {
            ask("c" + std::to_string(server) + ".ru", jobBytes_, jobTime_);
        }
    }

    // The bank's general request of bytes held, running for time, asked
    // once the crowd has run for a while: seconds until it was answered.
    double bankWaits(size_t bytes, LaneTime time) {
        runUntil(world_.now + 10 * kSecond);
        const LaneTime asked = world_.now;
        bank_ = ask("bank.ru", bytes, time);
        while (!bankAnswered_) {
            next();
        }
        return static_cast<double>(answeredAt_ - asked) / kSecond;
    }

private:
    struct Job {
        std::string server;
        size_t bytes = 0;
        LaneTime time = 0;
        bool looked = false;
    };

    size_t ask(const std::string& server, size_t bytes, LaneTime time) {
        const std::optional<size_t> request = world_.submit(server, WorkKind::kGeneral, 0);
        EXPECT_TRUE(request) << server << " was refused";
        jobs_[request.value_or(0)] = Job{server, bytes, time};
        return request.value_or(0);
    }

    void runUntil(LaneTime until) {
        while (world_.now < until) {
            next();
        }
    }

    // Admits what may run, then ends the run that ends first.
    void next() {
        world_.dispatch();
        for (const size_t run : world_.running()) {
            if (!endsAt_.contains(run)) {
                const Job& job = jobs_.at(run);
                // Crowd jobs end a little apart, as real ones do.
                const LaneTime jitter = static_cast<LaneTime>(random_() % 50) * kMillisecond;
                endsAt_[run] = world_.now + (job.looked ? job.time + jitter : kMillisecond);
            }
        }
        ASSERT_FALSE(endsAt_.empty()) << "nothing runs";
        auto first = endsAt_.begin();
        for (auto run = endsAt_.begin(); run != endsAt_.end(); ++run) {
            if (run->second < first->second) {
                first = run;
            }
        }
        const size_t run = first->first;
        world_.now = first->second;
        endsAt_.erase(first);
        world_.end(run);
        Job job = jobs_.at(run);
        jobs_.erase(run);
        if (!job.looked) {
            // Looked at: queued again with what it holds.
            job.looked = true;
            const std::optional<size_t> again =
                world_.submit(job.server, WorkKind::kGeneral, job.bytes);
            ASSERT_TRUE(again);
            if (run == bank_) {
                bank_ = *again;
            }
            jobs_[*again] = job;
        } else if (job.server == "bank.ru") {
            bankAnswered_ = true;
            answeredAt_ = world_.now;
        } else {
            ask(job.server, jobBytes_, jobTime_);
        }
    }

    World world_;
    const size_t jobBytes_;
    const LaneTime jobTime_;
    std::mt19937 random_{126};
    std::map<size_t, Job> jobs_;
    std::map<size_t, LaneTime> endsAt_;
    size_t bank_ = SIZE_MAX;
    bool bankAnswered_ = false;
    LaneTime answeredAt_ = 0;
};

// Servers loop general jobs of 0.7 s each (what one of 223 MiB takes);
// the bank asks once. Its small requests (looked at once, or a mebibyte's
// body read from its file with its text) start beside the crowd's jobs
// whatever their size: two of them fill the memory's large share, three
// hold all the large places, four would hold every run place: within a
// second beside 100 servers, five beside 500. Its large job waits for the
// crowd's jobs ahead of it, each once.
TEST(SchedulerPolicyBackfill, TheBanksSmallGeneralRequestStartsBesideACrowdsLargeJobs) {
    struct Case {
        int servers;
        size_t crowdBytes;
        size_t bankBytes;
        LaneTime bankTime;
        // The most it may wait, in seconds of the policy's time.
        double within;
    };
    constexpr LaneTime kSmallJob = 10 * kMillisecond;
    const std::vector<Case> cases = {
        {20, 223 * kMiB, 0, kSmallJob, 1},
        {20, 223 * kMiB, 3 * kMiB / 2, kSmallJob, 1},
        {100, 223 * kMiB, 3 * kMiB / 2, kSmallJob, 1},
        {100, 224 * kMiB, 3 * kMiB / 2, kSmallJob, 1},
        {100, 149 * kMiB, 0, kSmallJob, 1},
        {100, 149 * kMiB, 3 * kMiB / 2, kSmallJob, 1},
        {100, 112 * kMiB, 3 * kMiB / 2, kSmallJob, 1},
        {500, 149 * kMiB, 3 * kMiB / 2, kSmallJob, 5},
        // A job of each server ahead, two at once: 0.35 s each.
        {20, 223 * kMiB, 100 * kMiB, 300 * kMillisecond, 20 * 0.4 + 0.3},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::to_string(test.servers) + " servers' jobs of " +
                     std::to_string(test.crowdBytes / kMiB) + " MiB, the bank's of " +
                     std::to_string(test.bankBytes) + " bytes");
        GeneralCrowd crowd(test.servers, test.crowdBytes, 700 * kMillisecond);
        EXPECT_LE(crowd.bankWaits(test.bankBytes, test.bankTime), test.within);
    }
}

// Of 5120 bytes: small requests hold 20 at most and have 640, large ones
// the other 4480; general work runs four at once, large jobs three of
// them, files two, large ones one. h1 is the first waiting large job: the
// small job k1, asked after it, starts beside it only where it takes
// nothing h1 needs, and h1 starts as soon as what it waits for comes free.
// A smaller job's deadline is nearer: where both may start at one event,
// it is admitted first, and h1 at that event too.
TEST(SchedulerPolicyBackfill, ASmallJobNeverDelaysTheFirstWaitingLargeJob) {
    SchedulerPolicy::Limits limits;
    limits.bytesInFlight = 5120;
    const std::vector<Story> stories = {
        {"it waits for memory: a small job starts in a place it leaves",
         {{"submit g1 a.ru general 2000", "queued"},
          {"admit", "g1"},
          {"submit g2 b.ru general 2000", "queued"},
          {"admit", "g2"},
          {"submit h1 c.ru general 2000", "queued"},
          {"submit k1 bank.ru general 10", "queued"},
          {"admit", "k1"},
          {"admit", "none"},
          {"end g1", ""},
          {"admit", "h1"},
          {"end g2", ""},
          {"end h1", ""},
          {"end k1", ""},
          {"counts", kNothingHeld}}},
        {"it waits for memory: the last place it could take is kept",
         {{"submit g1 a.ru general 2000", "queued"},
          {"admit", "g1"},
          {"submit g2 b.ru general 2000", "queued"},
          {"admit", "g2"},
          {"submit s1 d.ru general 10", "queued"},
          {"admit", "s1"},
          {"submit h1 c.ru general 2000", "queued"},
          {"submit k1 bank.ru general 10", "queued"},
          {"admit", "none"},
          {"end g1", ""},
          {"admit", "k1"},
          {"admit", "h1"},
          {"end g2", ""},
          {"end h1", ""},
          {"end s1", ""},
          {"end k1", ""},
          {"counts", kNothingHeld}}},
        {"it waits for memory: a large job that fits beside it takes not its last place",
         {{"submit g1 a.ru general 2000", "queued"},
          {"admit", "g1"},
          {"submit g2 b.ru general 2000", "queued"},
          {"admit", "g2"},
          {"submit h1 c.ru general 2000", "queued"},
          {"submit x1 e.ru general 400", "queued"},
          {"admit", "none"},
          {"end g1", ""},
          {"admit", "x1"},
          {"admit", "h1"},
          {"end g2", ""},
          {"end h1", ""},
          {"end x1", ""},
          {"counts", kNothingHeld}}},
        {"its memory comes free from the lane: the last place it could take was kept",
         {{"submit r1 a.ru crypto 2000", "queued"},
          {"admit", "r1"},
          {"submit g1 b.ru general 2000", "queued"},
          {"admit", "g1"},
          {"submit h1 c.ru general 2000", "queued"},
          {"submit k1 bank.ru general 10", "queued"},
          {"submit k2 d.ru general 10", "queued"},
          {"submit k3 e.ru general 10", "queued"},
          {"admit", "k1"},
          {"admit", "k2"},
          {"admit", "none"},
          {"end r1", ""},
          {"admit", "h1"},
          {"end k1", ""},
          {"admit", "k3"},
          {"end g1", ""},
          {"end h1", ""},
          {"end k2", ""},
          {"end k3", ""},
          {"counts", kNothingHeld}}},
        {"it waits for a run place: a small job takes the one large jobs leave",
         {{"submit g1 a.ru general 1400", "queued"},
          {"admit", "g1"},
          {"submit g2 b.ru general 1400", "queued"},
          {"admit", "g2"},
          {"submit g3 d.ru general 1400", "queued"},
          {"admit", "g3"},
          {"submit h1 c.ru general 200", "queued"},
          {"submit k1 bank.ru general 10", "queued"},
          {"admit", "k1"},
          {"submit k2 bank.ru general 10", "queued"},
          {"admit", "none"},
          {"end g1", ""},
          {"admit", "h1"},
          {"end k1", ""},
          {"admit", "k2"},
          {"end g2", ""},
          {"end g3", ""},
          {"end h1", ""},
          {"end k2", ""},
          {"counts", kNothingHeld}}},
        {"it waits for memory and a run place: a small job starts beside it",
         {{"submit g1 a.ru general 1000", "queued"},
          {"admit", "g1"},
          {"submit g2 b.ru general 1000", "queued"},
          {"admit", "g2"},
          {"submit g3 d.ru general 1000", "queued"},
          {"admit", "g3"},
          {"submit h1 c.ru general 1600", "queued"},
          {"submit k1 bank.ru general 10", "queued"},
          {"admit", "k1"},
          {"end g1", ""},
          {"admit", "h1"},
          {"end g2", ""},
          {"end g3", ""},
          {"end h1", ""},
          {"end k1", ""},
          {"counts", kNothingHeld}}},
        {"files: a large job at once, the other place a small one's",
         {{"submit f1 a.ru files 2000", "queued"},
          {"admit", "f1"},
          {"submit h1 c.ru files 2000", "queued"},
          {"submit k1 bank.ru files 10", "queued"},
          {"admit", "k1"},
          {"end f1", ""},
          {"admit", "h1"},
          {"end k1", ""},
          {"end h1", ""},
          {"counts", kNothingHeld}}},
    };
    for (Story story : stories) {
        story.limits = limits;
        policytest::play(story);
    }
}

// Memory lets the large jobs start by when their turns began, the kind's
// order by deadline: h1 asked first, x1 after it with a nearer deadline
// (it holds less), and the two do not fit at once. x1 waits for memory
// behind h1, so h1 starts at once, not after a place kept for x1 that x1
// could never take before h1 (each waiting for the other, nothing ran).
TEST(SchedulerPolicyBackfill, AJobAheadInMemoryNeverWaitsForAPlaceKeptForOneBehindIt) {
    SchedulerPolicy::Limits limits;
    limits.bytesInFlight = 5120;
    const std::vector<Story> stories = {
        {"h1 the first in memory, nothing under way",
         {{"submit h1 c.ru files 3000", "queued"},
          {"submit x1 e.ru files 2000", "queued"},
          {"admit", "h1"},
          {"admit", "none"},
          {"end h1", ""},
          {"admit", "x1"},
          {"end x1", ""},
          {"counts", kNothingHeld}}},
        {"a crypto request the first in memory, waiting for the lane",
         {{"submit r0 a.ru crypto 1000", "queued"},
          {"admit", "r0"},
          {"submit r1 b.ru crypto 1000", "queued"},
          {"submit h1 c.ru files 2400", "queued"},
          {"submit x1 e.ru files 2000", "queued"},
          {"admit", "h1"},
          {"admit", "none"},
          {"end r0", ""},
          {"admit", "r1"},
          {"end h1", ""},
          {"admit", "x1"},
          {"end r1", ""},
          {"end x1", ""},
          {"counts", kNothingHeld}}},
    };
    for (Story story : stories) {
        story.limits = limits;
        policytest::play(story);
    }
}

// A kind of one place leaves small jobs none beside the large ones: were
// the head's place kept there, the bank's small job k1 would wait for h1,
// then for h2, and for every large job that came while they ran. Its
// deadline is nearer than h1's, so it goes first.
TEST(SchedulerPolicyBackfill, InAKindOfOnePlaceASmallJobGoesByTheOrderBeforeTheHead) {
    SchedulerPolicy::Limits limits;
    limits.bytesInFlight = 5120;
    limits.filesAtOnce = 1;
    policytest::play(Story{"files one at a time",
                           {{"submit f1 a.ru files 2000", "queued"},
                            {"admit", "f1"},
                            {"submit h1 c.ru files 3000", "queued"},
                            {"submit k1 bank.ru files 10", "queued"},
                            {"submit h2 d.ru files 3000", "queued"},
                            {"admit", "none"},
                            {"end f1", ""},
                            {"admit", "k1"},
                            {"admit", "none"},
                            {"end k1", ""},
                            {"admit", "h1"},
                            {"end h1", ""},
                            {"admit", "h2"},
                            {"end h2", ""},
                            {"counts", kNothingHeld}},
                           limits});
}

}  // namespace

}  // namespace scheduler_policy_backfill_test
