#pragma once

// What the scheduler's tests run: requests that work, prompt, stand at
// windows or cost lane time until the test lets them, and threads that can
// be made to fail.

#include "host/dispatcher/request_scheduler.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_event.h"
#include "tests/support/test_support.h"

namespace schedulertest {

using testsupport::kSafetyNet;
inline constexpr int kSafetyNetMs = static_cast<int>(std::chrono::milliseconds(kSafetyNet).count());

using testsupport::Event;

// The order in which requests (or their slices) began to run; then runs
// once count names are in, on the thread that added the last.
class RunOrder {
public:
    void add(const std::string& name) {
        std::function<void()> reached;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            names_.push_back(name);
            if (names_.size() == thenAt_) {
                reached = std::move(then_);
            }
        }
        if (reached) {
            reached();
        }
    }
    void whenReaches(size_t count, std::function<void()> then) {
        std::lock_guard<std::mutex> lock(mutex_);
        thenAt_ = count;
        then_ = std::move(then);
    }
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_;
    }
    // Where name first began; the count of names when it never did.
    size_t positionOf(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::find(names_.begin(), names_.end(), name) - names_.begin());
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
    size_t thenAt_ = 0;
    std::function<void()> then_;
};

// The lane's time as the simulated work spends it.
class SimulatedClock : public LaneClock {
public:
    std::chrono::nanoseconds now() override { return std::chrono::nanoseconds(now_.load()); }
    void advance(std::chrono::nanoseconds by) { now_ += by.count(); }

private:
    std::atomic<int64_t> now_{0};
};

class TestRequest : public ScheduledRequest {
public:
    explicit TestRequest(std::string name, RunOrder* order = nullptr)
        : name_(std::move(name)), order_(order) {}

    // Waits at a prompt, as the signing library reports one, until released.
    TestRequest& promptsUntilReleased() {
        prompts_ = true;
        return *this;
    }
    // Works (holds its lane) until released.
    TestRequest& worksUntilReleased() {
        works_ = true;
        return *this;
    }
    // Works until released, then stands at a window until its caller goes.
    TestRequest& standsUntilCallerGone() {
        works_ = true;
        standsUntilCallerGone_ = true;
        return *this;
    }
    TestRequest& turnsOutToBe(WorkKind kind) {
        turnsOutToBe_ = kind;
        return *this;
    }
    // Works until released, then turns out to be of kind.
    TestRequest& worksThenTurnsOutToBe(WorkKind kind) {
        turnsOutToBe_ = kind;
        worksBeforeTurningOut_ = true;
        return *this;
    }
    // Then spends each on clock per slice, yielding the lane between them.
    TestRequest& costs(SimulatedClock& clock, std::chrono::nanoseconds each, int slices = 1) {
        clock_ = &clock;
        sliceCost_ = each;
        slices_ = slices;
        return *this;
    }
    // Holds bytes of memory while it runs; after each slice, whatever the
    // scheduler says is held goes to onSlice.
    TestRequest& holds(size_t bytes, std::function<void()> onSlice = {}) {
        bytes_ = bytes;
        onSlice_ = std::move(onSlice);
        return *this;
    }
    size_t bytesToHold() const noexcept override { return bytes_; }

    RunOutcome run() noexcept override {
        if (order_ != nullptr) {
            order_->add(name_);
        }
        ++runs_;
        if (turnsOutToBe_ && runs_ == 1) {
            if (worksBeforeTurningOut_) {
                started.set();
                released.wait();
            }
            return turnsOutToBe_;
        }
        started.set();
        UserWaitObserver* observer = RequestScheduler::currentObserver();
        if (prompts_) {
            observer->waitingForUser(true);
            atPrompt.set();
            released.wait();
            observer->waitingForUser(false);
            if (!observer->mayGoOn()) {
                return endAsCancel();
            }
        } else if (works_) {
            released.wait();
        }
        for (int slice = 0; clock_ != nullptr && slice < slices_; ++slice) {
            if (slice > 0) {
                observer->yieldLane();
                if (!observer->mayGoOn()) {
                    return endAsCancel();
                }
                if (order_ != nullptr) {
                    order_->add(name_ + " slice " + std::to_string(slice));
                }
            }
            ++slicesRun;
            clock_->advance(sliceCost_);
            if (onSlice_) {
                onSlice_();
            }
        }
        if (standsUntilCallerGone_) {
            const int gone = observer->callerGoneDescriptor();
            pollfd entry{gone, POLLIN, 0};
            atPrompt.set();
            sawCallerGone = gone >= 0 && ::poll(&entry, 1, kSafetyNetMs) == 1;
        }
        // Where the library would sign.
        reachedItsEnd = true;
        return std::nullopt;
    }
    void finished() noexcept override { done.set(); }
    void refused() noexcept override {
        wasRefused = true;
        done.set();
    }
    void withdrawn() noexcept override {
        wasWithdrawn = true;
        done.set();
    }

    Event started;
    Event atPrompt;
    Event released;
    Event done;
    std::atomic<bool> wasRefused{false};
    std::atomic<bool> wasWithdrawn{false};
    // What the caller-gone descriptor said when the request looked at it.
    std::atomic<bool> sawCallerGone{false};
    // Told to go no further, it ended as the library's command would on a
    // cancel; or it went on to its end.
    std::atomic<bool> endedAsCancel{false};
    std::atomic<bool> reachedItsEnd{false};
    std::atomic<int> slicesRun{0};

protected:
    RunOutcome endAsCancel() {
        endedAsCancel = true;
        return std::nullopt;
    }

private:
    std::string name_;
    RunOrder* order_;
    bool prompts_ = false;
    bool works_ = false;
    std::optional<WorkKind> turnsOutToBe_;
    bool worksBeforeTurningOut_ = false;
    bool standsUntilCallerGone_ = false;
    SimulatedClock* clock_ = nullptr;
    std::chrono::nanoseconds sliceCost_{0};
    int slices_ = 0;
    size_t bytes_ = 0;
    std::function<void()> onSlice_;
    int runs_ = 0;
};

// A crypto request that asks for its prompt's place at a prompt, and holds
// the place until released; one that keeps the lane (as the qzm device's)
// says so and is not told to let it go.
class PromptRequest : public TestRequest {
public:
    PromptRequest(std::string name, bool keepsLane = false)
        : TestRequest(std::move(name)), keepsLane_(keepsLane) {}
    RunOutcome run() noexcept override {
        UserWaitObserver* observer = RequestScheduler::currentObserver();
        if (!keepsLane_) {
            observer->waitingForUser(true);
        }
        asked.set();
        placed =
            keepsLane_ ? observer->awaitPromptPlaceKeepingLane() : observer->awaitPromptPlace();
        answered.set();
        if (placed) {
            released.wait();
            observer->promptEnded();
        }
        if (!keepsLane_) {
            observer->waitingForUser(false);
        }
        if (!observer->mayGoOn()) {
            return endAsCancel();
        }
        reachedItsEnd = true;
        return std::nullopt;
    }
    Event asked;
    Event answered;
    std::atomic<bool> placed{false};

private:
    const bool keepsLane_;
};

// Where a run gives the lane up and then waits to have it back.
enum class LaneWait { kBackFromPrompt, kBetweenSlices };

// Brings waiter (of bank.ru) back from its prompt, or to the break after its
// first slice, to wait for the lane, which holder (of shop.ru) takes
// meanwhile and holds until released.
inline void waitForTheLaneBehind(RequestScheduler& scheduler, TestRequest& waiter,
                                 TestRequest& holder, LaneWait at = LaneWait::kBackFromPrompt) {
    const bool atPrompt = at == LaneWait::kBackFromPrompt;
    if (atPrompt) {
        waiter.promptsUntilReleased();
    } else {
        waiter.worksUntilReleased();
    }
    ASSERT_TRUE(scheduler.submit(&waiter, "bank.ru", WorkKind::kCrypto));
    ASSERT_TRUE(atPrompt ? waiter.atPrompt.wait() : waiter.started.wait());
    holder.worksUntilReleased();
    ASSERT_TRUE(scheduler.submit(&holder, "shop.ru", WorkKind::kCrypto));
    // At a prompt the lane is free for the holder; between slices the holder
    // is queued, and has it at the break.
    if (atPrompt) {
        ASSERT_TRUE(holder.started.wait());
    }
    waiter.released.set();
    ASSERT_TRUE(holder.started.wait());
    ASSERT_TRUE(scheduler.awaitCounts(
        [](const RequestScheduler::Counts& counts) { return counts.laneWaiters == 1; },
        std::chrono::milliseconds(kSafetyNet)));
}

// Threads as the scheduler starts them, counting those that ended; the next
// starts may be made to fail, as when the system has no thread to give.
class WatchedThreads : public ThreadStarter {
public:
    std::thread start(std::function<void()> body) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (failures_ > 0) {
                --failures_;
                changed_.notify_all();
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            }
        }
        return std::thread([this, body = std::move(body)] {
            body();
            std::function<void()> atExit;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                atExit = atExit_;
            }
            if (atExit) {
                atExit();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            ++ended_;
            changed_.notify_all();
        });
    }

    void failNext(int count) {
        std::lock_guard<std::mutex> lock(mutex_);
        failures_ = count;
    }
    // True once the failures asked for were had, false when the wait gave up.
    bool waitFailed() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kSafetyNet, [&] { return failures_ == 0; });
    }
    // Work each thread does as it exits, as a thread-local's destructor
    // would.
    void onExit(std::function<void()> atExit) {
        std::lock_guard<std::mutex> lock(mutex_);
        atExit_ = std::move(atExit);
    }

    // True once count threads have ended, false when the wait gave up.
    bool waitEnded(size_t count, std::chrono::milliseconds within = kSafetyNet) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return ended_ >= count; });
    }

    size_t ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int failures_ = 0;
    size_t ended_ = 0;
    std::function<void()> atExit_;
};

inline size_t processMappings() {
    std::ifstream maps("/proc/self/maps");
    size_t lines = 0;
    for (std::string line; std::getline(maps, line);) {
        ++lines;
    }
    return lines;
}

// Waits until the scheduler's counts satisfy done, as they change.
template <typename Done>
bool waitForCounts(const RequestScheduler& scheduler, Done done) {
    return scheduler.awaitCounts(done, std::chrono::milliseconds(kSafetyNet));
}

// A window request as the host runs one: its first run leaves a window
// standing (an eventfd the test makes readable as the user's answer), its
// second run finishes it.
class WindowRequest : public ScheduledRequest {
public:
    explicit WindowRequest(std::chrono::milliseconds answerTime = kSafetyNet)
        : answer_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), answerTime_(answerTime) {}

    RunOutcome run() noexcept override {
        if (runs_.fetch_add(1) == 0) {
            RunOutcome outcome;
            outcome.standingWindow = answer_.get();
            outcome.deadline = std::chrono::steady_clock::now() + answerTime_;
            standing.set();
            return outcome;
        }
        if (onFinish_) {
            onFinish_();
        }
        if (lastingEnd_ >= 0) {
            RunOutcome outcome;
            outcome.lastingWindow = lastingEnd_;
            return outcome;
        }
        return std::nullopt;
    }
    void finished() noexcept override { done.set(); }
    void refused() noexcept override {
        wasRefused = true;
        done.set();
    }
    void refusedForWindowBytes() noexcept override {
        wasRefusedForWindowBytes = true;
        done.set();
    }
    void withdrawn() noexcept override { done.set(); }
    size_t bytesAtWindow() const noexcept override { return atWindow_; }

    // Its body, which it keeps at its window.
    void keepsAtWindow(size_t bytes) { atWindow_ = bytes; }
    // Runs in its finishing run.
    void onFinish(std::function<void()> hook) { onFinish_ = std::move(hook); }

    void answer() {
        const uint64_t one = 1;
        ASSERT_EQ(::write(answer_.get(), &one, sizeof(one)), 8);
    }
    // Its finishing run leaves a window that stays until end is closed.
    void leavesLasting(int end) { lastingEnd_ = end; }
    int runs() const { return runs_.load(); }

    Event standing;
    Event done;
    std::atomic<bool> wasRefused{false};
    std::atomic<bool> wasRefusedForWindowBytes{false};

private:
    UniqueFd answer_;
    std::chrono::milliseconds answerTime_;
    std::atomic<int> runs_{0};
    int lastingEnd_ = -1;
    size_t atWindow_ = 0;
    std::function<void()> onFinish_;
};

}  // namespace schedulertest
