// A document's hash as slices on the crypto lane: slices wait for the lane
// like any crypto work of their server, the digest is that of the whole,
// and a hash asked for, refused or stopped leaves nothing queued or read.

#include "host/dispatcher/sliced_hash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "tests/support/gost94_digest.h"
#include "tests/support/test_event.h"
#include "tests/support/test_support.h"

namespace sliced_hash_test {

namespace {

// A lane that hashes 64 MiB a second, with slices of 1/64 s: 1 MiB each.
constexpr std::size_t kSlice = 1024 * 1024;
RequestScheduler::Limits mebibyteSlices() {
    RequestScheduler::Limits limits;
    limits.costs.laneBytesPerSecond = 64.0 * kSlice;
    limits.costs.sliceTime = 1000 * WorkCosts::kMillisecond / 64;
    return limits;
}

// Crypto work of another server that holds the lane until released.
class LaneHolder : public ScheduledRequest {
public:
    RunOutcome run() noexcept override {
        started.set();
        (void)released.wait();
        return {};
    }
    void finished() noexcept override { done.set(); }
    void refused() noexcept override { done.set(); }
    void withdrawn() noexcept override { done.set(); }

    testsupport::Event started;
    testsupport::Event released;
    testsupport::Event done;
};

// Polls what the scheduler or the hash says until it holds; false only at
// the safety net.
bool waitUntil(const std::function<bool()>& holds) {
    return testsupport::eventually(holds, testsupport::kSafetyNet, std::chrono::milliseconds(1));
}

struct Document {
    explicit Document(std::size_t size)
        : bytes(std::make_shared<Bytes>(testsupport::randomBytes(size, 5))) {}
    std::shared_ptr<SlicedHash> hashOn(RequestScheduler* lane) {
        return std::make_shared<SlicedHash>(bytes, bytes->data(), lane, "bank.ru");
    }
    std::shared_ptr<Bytes> bytes;
};

// Slices are what the lane hashes in a slice's time, whatever the body's
// pieces.
TEST(SlicedHash, SlicesWaitForTheLaneAndHashTheWhole) {
    RequestScheduler scheduler(mebibyteSlices());
    ASSERT_EQ(scheduler.sliceBytes(), kSlice);
    LaneHolder holder;
    ASSERT_TRUE(scheduler.submit(&holder, "crowd.ru", WorkKind::kCrypto));
    ASSERT_TRUE(holder.started.wait());

    Document document(3 * kSlice + 5);
    auto hash = document.hashOn(&scheduler);
    EXPECT_EQ(hash->sliceBytes(), kSlice);
    hash->ready(kSlice / 16 - 1);
    EXPECT_EQ(scheduler.counts().waiting, 0u);  // too little for a slice yet
    hash->ready(kSlice / 16);
    EXPECT_EQ(scheduler.counts().waiting, 1u);
    hash->ready(document.bytes->size());
    EXPECT_EQ(scheduler.counts().waiting, 1u);  // one slice at a time
    EXPECT_EQ(hash->hashed(), 0u);

    holder.released.set();
    ASSERT_TRUE(holder.done.wait());
    ASSERT_TRUE(waitUntil([&] { return hash->hashed() == 3 * kSlice; }));
    EXPECT_EQ(hash->finish(document.bytes->size()), testsupport::gost94CryptoPro(*document.bytes));
    ASSERT_TRUE(waitUntil([&] { return scheduler.counts().running == 0; }));
}

// The request that asks for the digest holds the lane, so a slice still
// queued can never run before it: it is withdrawn and the request hashes.
// A slice its server's queue has no room for leaves the work to the request
// the same way.
TEST(SlicedHash, WhatNoSliceHashedIsHashedWhenTheDigestIsAskedFor) {
    for (const bool serverFull : {false, true}) {
        RequestScheduler::Limits limits = mebibyteSlices();
        limits.waitingPerServer = 1;
        RequestScheduler scheduler(limits);
        LaneHolder holder;
        ASSERT_TRUE(scheduler.submit(&holder, "crowd.ru", WorkKind::kCrypto));
        ASSERT_TRUE(holder.started.wait());
        LaneHolder queued;
        if (serverFull) {
            ASSERT_TRUE(scheduler.submit(&queued, "bank.ru", WorkKind::kCrypto));
        }

        Document document(2 * kSlice + 3);
        auto hash = document.hashOn(&scheduler);
        hash->ready(document.bytes->size());
        EXPECT_EQ(hash->finish(document.bytes->size()),
                  testsupport::gost94CryptoPro(*document.bytes))
            << serverFull;
        EXPECT_EQ(scheduler.counts().waiting, serverFull ? 1u : 0u);
        EXPECT_FALSE(holder.done.isSet());
        holder.released.set();
        queued.released.set();
        ASSERT_TRUE(holder.done.wait());
        ASSERT_TRUE(!serverFull || queued.done.wait());
    }
}

// A stopped hash queues nothing more; a slice under way keeps the bytes it
// reads until it ends, however soon the stream lets the hash go.
TEST(SlicedHash, AStoppedHashLeavesNothingQueuedAndItsBytesGoAfterTheSlice) {
    RequestScheduler scheduler(mebibyteSlices());
    for (const bool underWay : {false, true}) {
        LaneHolder holder;
        ASSERT_TRUE(scheduler.submit(&holder, "crowd.ru", WorkKind::kCrypto));
        ASSERT_TRUE(holder.started.wait());
        Document document(4 * kSlice);
        std::weak_ptr<Bytes> bytes = document.bytes;
        auto hash = document.hashOn(&scheduler);
        document.bytes.reset();
        hash->ready(4 * kSlice);
        if (underWay) {
            holder.released.set();
            ASSERT_TRUE(waitUntil([&] { return scheduler.counts().waiting == 0; }));
        }
        hash->stop();
        hash.reset();
        EXPECT_EQ(scheduler.counts().waiting, 0u) << underWay;
        holder.released.set();
        ASSERT_TRUE(holder.done.wait());
        // The slice's last call, which lets the hash go, follows its run.
        EXPECT_TRUE(waitUntil([&] { return bytes.expired(); })) << underWay;
        EXPECT_EQ(scheduler.counts().waiting, 0u) << underWay;
    }
}

}  // namespace

}  // namespace sliced_hash_test
