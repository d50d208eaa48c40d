#include "common/crypto_command_mutex.h"

#include <sched.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Checks the clock only now and then: spinning is about nanoseconds.
constexpr int kTriesBetweenClockReads = 64;

void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

}  // namespace

HandOverMutex cryptoCommandMutex;

void HandOverMutex::lock() {
    const auto until = std::chrono::steady_clock::now() + spinFor_;
    for (;;) {
        for (int i = 0; i < kTriesBetweenClockReads; ++i) {
            if (mutex_.try_lock()) {
                return;
            }
            relaxCpu();
        }
        if (std::chrono::steady_clock::now() >= until) {
            break;
        }
        // A holder waiting for a core of its own gets one sooner.
        ::sched_yield();
    }
    mutex_.lock();
}
