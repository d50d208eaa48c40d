#include "common/wait_for.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/fake_wait_clock.h"

namespace wait_for_test {

namespace {

using updatetest::FakeWaitClock;

TEST(WaitFor, PollsEvery50MsUntilTheConditionOrTheTimeOut) {
    const struct Case {
        const char* what;
        long long timeoutSeconds;
        int trueFromCall;  // 0: never
        bool result;
        int calls;
        std::chrono::milliseconds waited;
    } cases[] = {
        {"time-out 0: never tested", 0, 1, false, 0, std::chrono::milliseconds(0)},
        {"negative time-out", -5, 1, false, 0, std::chrono::milliseconds(0)},
        {"true at once: no sleep", 20, 1, true, 1, std::chrono::milliseconds(0)},
        {"true at the third test", 20, 3, true, 3, std::chrono::milliseconds(100)},
        {"never true: 1 s of tests", 1, 0, false, 21, std::chrono::milliseconds(1000)},
        {"never true: 30 s", 30, 0, false, 601, std::chrono::milliseconds(30000)},
    };
    for (const Case& c : cases) {
        FakeWaitClock clock;
        int calls = 0;
        const bool result = waitFor(
            c.timeoutSeconds,
            [&] {
                ++calls;
                return c.trueFromCall != 0 && calls >= c.trueFromCall;
            },
            clock);
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(calls, c.calls) << c.what;
        EXPECT_EQ(clock.elapsed(), c.waited) << c.what;
    }
}

TEST(WaitFor, WhatTheConditionThrowsReachesTheCaller) {
    FakeWaitClock clock;
    int calls = 0;
    EXPECT_THROW(waitFor(
                     5,
                     [&]() -> bool {
                         if (++calls == 2) {
                             throw std::runtime_error("gone");
                         }
                         return false;
                     },
                     clock),
                 std::runtime_error);
    EXPECT_EQ(calls, 2);
}

}  // namespace

}  // namespace wait_for_test
