// The scheduler's face and its waits: a run that waits for the lane or a
// prompt's place leaves the wait when its client goes or the scheduler
// stops, a window whose finishing run waits for a thread still finishes its
// command when its client goes, and threads are joined outside the
// scheduler's lock.

#include <gtest/gtest.h>

#include "host/dispatcher/request_scheduler.h"
#include "host/testing/scheduler_test_support.h"

namespace request_scheduler_waits_test {

namespace {

using namespace schedulertest;  // NOLINT(google-build-using-namespace)

// How a test ends a wait: the client leaves, or the scheduler stops.
enum class Ending { kClientLeaves, kSchedulerStops };

// Ends the wait of request as ending says; the scheduler stops on a thread
// of its own, which it returns (the work under way is waited for).
std::future<void> endWait(Ending ending, std::unique_ptr<RequestScheduler>& scheduler,
                          ScheduledRequest* request) {
    if (ending == Ending::kClientLeaves) {
        scheduler->withdraw(request);
        return {};
    }
    return std::async(std::launch::async, [&scheduler] { scheduler.reset(); });
}

// Back from its prompt, a request waits for another server's request that
// holds the lane: its client's leaving or the scheduler's stop ends the wait
// at once, while the holder still works.
TEST(RequestScheduler, ARunWaitingForTheLaneLeavesWhenItsClientGoesOrTheSchedulerStops) {
    for (const Ending ending : {Ending::kClientLeaves, Ending::kSchedulerStops}) {
        SCOPED_TRACE(static_cast<int>(ending));
        auto scheduler = std::make_unique<RequestScheduler>();
        TestRequest prompt("prompt");
        TestRequest holder("holder");
        ASSERT_NO_FATAL_FAILURE(waitForTheLaneBehind(*scheduler, prompt, holder));

        std::future<void> stopped = endWait(ending, scheduler, &prompt);
        ASSERT_TRUE(prompt.done.wait());
        EXPECT_FALSE(holder.done.isSet());
        EXPECT_FALSE(prompt.wasWithdrawn) << "a run under way is finished, not withdrawn";
        if (scheduler) {
            EXPECT_EQ(scheduler->counts().laneWaiters, 0u);
        }
        holder.released.set();
        ASSERT_TRUE(holder.done.wait());
        if (stopped.valid()) {
            ASSERT_EQ(stopped.wait_for(kSafetyNet), std::future_status::ready);
        }
    }
}

// A run woken in its wait for the lane, back from its prompt or between two
// slices, is told to go no further: it ends as a cancel, without its next
// slice or its signature, while the lane's holder works on.
TEST(RequestScheduler, ARunWokenInItsWaitForTheLaneEndsAsACancel) {
    for (const LaneWait road : {LaneWait::kBackFromPrompt, LaneWait::kBetweenSlices}) {
        for (const Ending ending : {Ending::kClientLeaves, Ending::kSchedulerStops}) {
            SCOPED_TRACE(testing::Message() << "road " << static_cast<int>(road) << ", ending "
                                            << static_cast<int>(ending));
            const auto clock = std::make_shared<SimulatedClock>();
            auto scheduler =
                std::make_unique<RequestScheduler>(RequestScheduler::Limits{}, nullptr, clock);
            TestRequest waiter("waiter");
            waiter.costs(*clock, std::chrono::milliseconds(1), 3);
            TestRequest holder("holder");
            ASSERT_NO_FATAL_FAILURE(waitForTheLaneBehind(*scheduler, waiter, holder, road));
            const int slicesBefore = waiter.slicesRun;

            std::future<void> stopped = endWait(ending, scheduler, &waiter);
            ASSERT_TRUE(waiter.done.wait());
            EXPECT_TRUE(waiter.endedAsCancel);
            EXPECT_EQ(waiter.slicesRun, slicesBefore);
            EXPECT_FALSE(waiter.reachedItsEnd);
            EXPECT_FALSE(holder.done.isSet());
            holder.released.set();
            ASSERT_TRUE(holder.done.wait());
            if (stopped.valid()) {
                ASSERT_EQ(stopped.wait_for(kSafetyNet), std::future_status::ready);
            }
        }
    }
}

// A prompt that waits for its place, the places all taken: its client's
// leaving or the scheduler's stop ends the wait with no place, frees its
// turn to wait, and ends the run as a cancel.
TEST(RequestScheduler, APromptWaitingForItsPlaceLeavesWhenItsClientGoesOrTheSchedulerStops) {
    for (const Ending ending : {Ending::kClientLeaves, Ending::kSchedulerStops}) {
        SCOPED_TRACE(static_cast<int>(ending));
        RequestScheduler::Limits limits;
        limits.promptsAtOnce = 1;
        limits.promptsWaiting = 1;
        auto scheduler = std::make_unique<RequestScheduler>(limits);
        PromptRequest standing("standing");
        ASSERT_TRUE(scheduler->submit(&standing, "a.ru", WorkKind::kCrypto));
        ASSERT_TRUE(standing.answered.wait());
        ASSERT_TRUE(standing.placed);
        PromptRequest waiting("waiting");
        ASSERT_TRUE(scheduler->submit(&waiting, "b.ru", WorkKind::kCrypto));
        ASSERT_TRUE(waitForCounts(*scheduler, [](const RequestScheduler::Counts& counts) {
            return counts.promptsWaiting == 1;
        }));

        std::future<void> stopped = endWait(ending, scheduler, &waiting);
        ASSERT_TRUE(waiting.answered.wait());
        EXPECT_FALSE(waiting.placed);
        ASSERT_TRUE(waiting.done.wait());
        // As a run woken in its wait for the lane.
        EXPECT_TRUE(waiting.endedAsCancel);
        if (scheduler) {
            EXPECT_EQ(scheduler->counts().promptsWaiting, 0u);
        }
        standing.released.set();
        ASSERT_TRUE(standing.done.wait());
        if (stopped.valid()) {
            ASSERT_EQ(stopped.wait_for(kSafetyNet), std::future_status::ready);
        }
    }
}

// A window answered while no thread can be had waits, still on the desktop,
// to be finished; its client leaving then does not withdraw it: the
// library's command is finished (as the user's cancel) once a thread comes,
// and the window's place is given back once.
TEST(RequestScheduler, AWindowWhoseFinishingRunHasNoThreadIsFinishedWhenItsClientGoes) {
    const auto threads = std::make_shared<WatchedThreads>();
    RequestScheduler::Limits limits;
    limits.onDesktop = 1;
    limits.keptThreads = 0;
    limits.idleThreadLife = std::chrono::milliseconds(1);
    RequestScheduler scheduler(limits, threads);
    WindowRequest chooser;
    ASSERT_TRUE(scheduler.submit(&chooser, "bank.ru", WorkKind::kWindows));
    ASSERT_TRUE(chooser.standing.wait());
    WindowRequest next;
    ASSERT_TRUE(scheduler.submit(&next, "shop.ru", WorkKind::kWindows));
    // No thread is kept idle, and the next that is started fails.
    ASSERT_TRUE(waitForCounts(scheduler, [](const RequestScheduler::Counts& counts) {
        return counts.standingWindows == 1 && counts.threads == 0;
    }));
    threads->failNext(1);
    chooser.answer();
    ASSERT_TRUE(threads->waitFailed());
    ASSERT_TRUE(waitForCounts(scheduler, [](const RequestScheduler::Counts& counts) {
        return counts.standingWindows == 0 && counts.atUser == 1;
    }));
    scheduler.withdraw(&chooser);
    EXPECT_FALSE(chooser.done.isSet());

    TestRequest ping("ping");
    ASSERT_TRUE(scheduler.submit(&ping, "other.ru", WorkKind::kGeneral));
    ASSERT_TRUE(chooser.done.wait());
    EXPECT_EQ(chooser.runs(), 2);
    // The next server's window is shown: the desktop's count came back.
    ASSERT_TRUE(next.standing.wait());
    next.answer();
    ASSERT_TRUE(next.done.wait());
    ASSERT_TRUE(ping.done.wait());
}

// A thread's exit work (the destructors of its thread-locals) may take the
// scheduler's lock: an idle thread that ends is joined outside it.
TEST(RequestScheduler, AThreadWhoseExitTakesTheSchedulersLockIsJoinedWithoutDeadlock) {
    const auto threads = std::make_shared<WatchedThreads>();
    RequestScheduler::Limits limits;
    limits.keptThreads = 0;
    limits.idleThreadLife = std::chrono::milliseconds(1);
    // Outlive the scheduler, whose last threads exit as it stops.
    Event exiting;
    Event mayExit;
    std::atomic<bool> firstExit{true};
    RequestScheduler scheduler(limits, threads);
    threads->onExit([&] {
        if (firstExit.exchange(false)) {
            exiting.set();
            (void)mayExit.wait();
            (void)scheduler.counts();
        }
    });
    TestRequest first("first");
    ASSERT_TRUE(scheduler.submit(&first, "a.ru", WorkKind::kGeneral));
    ASSERT_TRUE(first.done.wait());
    ASSERT_TRUE(exiting.wait());

    TestRequest second("second");
    auto submitted = std::async(std::launch::async, [&] {
        EXPECT_TRUE(scheduler.submit(&second, "a.ru", WorkKind::kGeneral));
    });
    mayExit.set();
    ASSERT_EQ(submitted.wait_for(kSafetyNet), std::future_status::ready);
    ASSERT_TRUE(second.done.wait());
    ASSERT_TRUE(threads->waitEnded(1));
}

}  // namespace

}  // namespace request_scheduler_waits_test
