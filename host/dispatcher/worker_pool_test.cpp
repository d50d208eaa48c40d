// The scheduler's threads alone: a pool at its bound says when a thread
// comes free, and a task that says its thread is free hands it the next
// task before it returns.

#include "host/dispatcher/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/test_event.h"

namespace worker_pool_test {

namespace {

using testsupport::Event;

TEST(WorkerPool, APoolAtItsBoundTellsWhenAThreadComesFree) {
    Event freed;
    std::atomic<bool> roomWasWanted{false};
    WorkerPool pool(WorkerPool::Limits{1, 1, std::chrono::seconds(60)}, nullptr,
                    [&](bool roomWanted) {
                        roomWasWanted = roomWanted;
                        freed.set();
                    });
    Event released;
    ASSERT_TRUE(pool.run([&] { (void)released.wait(); }));
    EXPECT_FALSE(pool.hasRoom());
    EXPECT_FALSE(pool.run([] {}));
    EXPECT_EQ(pool.counts().busy, 1u);
    released.set();
    ASSERT_TRUE(freed.wait());
    EXPECT_TRUE(roomWasWanted);
    EXPECT_TRUE(pool.hasRoom());
    EXPECT_EQ(pool.counts().idle, 1u);
}

TEST(WorkerPool, ATaskThatSaysItsThreadIsFreeIsFollowedOnItByTheNext) {
    WorkerPool pool(WorkerPool::Limits{1, 1, std::chrono::seconds(60)}, nullptr, nullptr);
    Event saidFree;
    Event released;
    Event secondRan;
    std::thread::id first;
    std::thread::id second;
    ASSERT_TRUE(pool.run([&] {
        first = std::this_thread::get_id();
        pool.freeCurrent();
        saidFree.set();
        (void)released.wait();
    }));
    ASSERT_TRUE(saidFree.wait());
    EXPECT_TRUE(pool.hasRoom());
    ASSERT_TRUE(pool.run([&] {
        second = std::this_thread::get_id();
        secondRan.set();
    }));
    EXPECT_FALSE(secondRan.isSet());
    released.set();
    ASSERT_TRUE(secondRan.wait());
    EXPECT_EQ(first, second);
    EXPECT_EQ(pool.counts().threads, 1u);
}

// An idle thread handed a task to wake later runs it once woken, and a
// pool that stops wakes it too instead of waiting out its idle time (an
// hour here: a pool that forgot it would hold the test that long).
TEST(WorkerPool, AThreadToWakeLaterRunsItsTaskOnceWokenOrAsThePoolStops) {
    for (const bool stopFirst : {false, true}) {
        Event idle;
        WorkerPool pool(WorkerPool::Limits{1, 1, std::chrono::hours(1)}, nullptr,
                        [&](bool) { idle.set(); });
        ASSERT_TRUE(pool.run([] {}));
        ASSERT_TRUE(idle.wait());
        // Its one thread is idle: the task goes to it, not to a new one.
        Event ran;
        ASSERT_TRUE(pool.run([&] { ran.set(); }, true)) << stopFirst;
        if (stopFirst) {
            pool.stop();
            EXPECT_TRUE(ran.isSet());
        } else {
            pool.wakeOwed();
            EXPECT_TRUE(ran.wait());
        }
    }
}

}  // namespace

}  // namespace worker_pool_test
