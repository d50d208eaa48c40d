// The queue the crypto commands wait in for a thread: whichever thread comes
// takes the oldest, and the event loop sees how many have waited too long.

#include "host/dispatcher/crypto_lane_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(CryptoLaneQueue, TheOldestGoesFirstAndTheLongWaitingAreCounted) {
    CryptoLaneQueue queue;
    int first = 0;
    int second = 0;
    int third = 0;
    queue.push(&first, 100);
    queue.push(&second, 150);
    queue.push(&third, 150);

    EXPECT_EQ(queue.waitingSince(99), 0u);
    EXPECT_EQ(queue.waitingSince(100), 1u);
    EXPECT_EQ(queue.waitingSince(150), 3u);

    // A request no thread will come for leaves without disturbing the order.
    EXPECT_TRUE(queue.remove(&second));
    EXPECT_FALSE(queue.remove(&second));
    EXPECT_EQ(queue.pop(), &first);
    EXPECT_EQ(queue.pop(), &third);
    EXPECT_EQ(queue.pop(), nullptr);
    EXPECT_EQ(queue.size(), 0u);
}

// Threads taking while the event loop adds: each request is taken once.
TEST(CryptoLaneQueue, EveryRequestIsTakenByExactlyOneThread) {
    constexpr int kRequests = 20000;
    constexpr int kThreads = 4;
    CryptoLaneQueue queue;
    std::vector<int> requests(kRequests);
    std::atomic<int> taken{0};
    std::vector<std::vector<void*>> takenBy(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (taken.load() < kRequests) {
                if (void* request = queue.pop()) {
                    takenBy[t].push_back(request);
                    taken.fetch_add(1);
                }
            }
        });
    }
    for (int i = 0; i < kRequests; ++i) {
        queue.push(&requests[i], static_cast<uint64_t>(i));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<void*> all;
    for (const auto& mine : takenBy) {
        all.insert(mine.begin(), mine.end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kRequests));
    EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
