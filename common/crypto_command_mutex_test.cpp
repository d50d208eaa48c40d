#include "common/crypto_command_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// Waiters that give up spinning at once and waiters that outspin a short
// hold both keep the holders one at a time.
TEST(HandOverMutex, KeepsHoldersOneAtATimeWhetherWaitersSpinOrSleep) {
    for (const auto spin : {std::chrono::microseconds(0), std::chrono::microseconds(300)}) {
        HandOverMutex mutex(spin);
        long counter = 0;
        constexpr int kThreads = 4;
        constexpr int kRounds = 20000;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kRounds; ++i) {
                    std::lock_guard hold(mutex);
                    const long seen = counter;
                    if (i % 1000 == 0) {
                        std::this_thread::yield();
                    }
                    counter = seen + 1;
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(counter, long{kThreads} * kRounds) << spin.count();
    }
}

}  // namespace
