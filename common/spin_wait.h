#pragma once

#include <sched.h>

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace utils {

// Tells the CPU this thread only polls, so that its sibling thread runs on.
inline void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Waits for something another thread is about to do by polling done() for
// at most `limit`: cheaper than sleeping when the wait is a matter of
// microseconds (one thread handing over to the next), no use when it is
// longer. The clock is read only now and then, as a poll takes nanoseconds,
// and the core is offered up between rounds, so that a thread the waiter
// waits for gets one sooner. True once done() is.
template <typename Done>
bool spinUntil(Done done, std::chrono::microseconds limit) {
    constexpr int kPollsBetweenClockReads = 64;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int poll = 0; poll < kPollsBetweenClockReads; ++poll) {
            if (done()) {
                return true;
            }
            relaxCpu();
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        ::sched_yield();
    }
}

}  // namespace utils
