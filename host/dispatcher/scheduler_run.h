#pragma once

#include <condition_variable>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/transmit_basics.h"
#include "host/dispatcher/request_scheduler.h"

// One run of a request under way, and what the signing library tells of it
// (its observer): the run's hold, the grants it waits for, and whether its
// caller has gone. Lives on its thread's stack; read and written under the
// scheduler's lock.
class RequestScheduler::Run final : public UserWaitObserver {
public:
    Run(RequestScheduler& scheduler, SchedulerPolicy::Admission admission)
        : request(admission.request),
          hold(std::move(admission.hold)),
          workKind(hold.holder().kind),
          finishing(admission.finishing),
          callerGone(admission.callerGone),
          scheduler_(scheduler) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() = default;

    uint64_t number() const { return hold.holder().run; }
    WorkKind kind() const { return hold.holder().kind; }
    // Makes the caller-gone descriptor readable, once it exists.
    void signalCallerGone();

    void waitingForUser(bool waiting) noexcept override {
        scheduler_.waitingForUser(*this, waiting);
    }
    int callerGoneDescriptor() noexcept override { return scheduler_.callerGoneDescriptor(*this); }
    void yieldLane() noexcept override {
        firstSliceBytes.reset();
        scheduler_.yieldLane(*this);
    }
    bool mayGoOn() noexcept override { return scheduler_.mayGoOn(*this); }
    size_t laneSliceBytes() noexcept override {
        const size_t bytes = firstSliceBytes.value_or(scheduler_.sliceBytes());
        firstSliceBytes.reset();
        return bytes;
    }
    WindowWay windowWay() noexcept override { return scheduler_.windowWay(*this); }
    LastingRoom lastingWindowRoom() noexcept override {
        return scheduler_.lastingWindowRoom(*this);
    }
    bool awaitPromptPlace() noexcept override { return scheduler_.awaitPromptPlace(*this, false); }
    bool awaitPromptPlaceKeepingLane() noexcept override {
        return scheduler_.awaitPromptPlace(*this, true);
    }
    void userActed() noexcept override { scheduler_.userActed(*this); }
    void promptEnded() noexcept override { scheduler_.promptEnded(*this); }

    ScheduledRequest* const request;
    Hold hold;
    // The kind of its work, read off the lock.
    const WorkKind workKind;
    const bool finishing;
    bool callerGone;
    UniqueFd callerGoneSignal;
    std::condition_variable wake;
    // What the wait for the lane or a prompt's place came to: granted or
    // not; nothing while it waits.
    std::optional<bool> laneGranted;
    std::optional<bool> placeGranted;
    // The next slice, when the run's turn began with its read of its body:
    // what the read left of the turn. Its own thread's alone.
    std::optional<size_t> firstSliceBytes;

    RequestScheduler& scheduler() const { return scheduler_; }

private:
    RequestScheduler& scheduler_;
};
