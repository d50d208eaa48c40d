#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/transmit_basics.h"
#include "host/dispatcher/read_breaks.h"
#include "host/dispatcher/scheduled_request.h"
#include "host/dispatcher/scheduler_policy.h"
#include "host/dispatcher/window_poller.h"
#include "host/dispatcher/worker_pool.h"
#include "platform/files/unique_fd.h"

// Where the crypto lane's time is read; a test puts in one of its own, so
// that the work it simulates costs what it says.
class LaneClock {
public:
    virtual ~LaneClock() = default;
    virtual std::chrono::nanoseconds now() = 0;
};

// The one scheduler of the host's requests, as the dispatcher, the module's
// C boundary and the signing library see it. Requests wait holding no
// thread; who goes first, and what each may hold, the policy decides
// (SchedulerPolicy); threads come from a pool that starts one whenever a
// request may run and none is free, so no request waits for a thread that
// will not come; windows left standing hold no thread while one poller
// watches them. This face holds one lock over the policy and does all the
// waiting: each run waits on its own condition, for the lane or a prompt's
// place, and leaves the wait without it when its caller goes or the
// scheduler stops.
class RequestScheduler : private WindowPoller::Ends {
public:
    class BytesHold;

    // The policy's bounds, and the threads'.
    struct Limits : SchedulerPolicy::Limits {
        size_t maxThreads = 256;
        // Threads kept however long they idle; the others end after idling
        // this long.
        size_t keptThreads = 2;
        std::chrono::milliseconds idleThreadLife = std::chrono::seconds(60);
    };

    RequestScheduler() : RequestScheduler(Limits{}) {}
    // Threads come from starter, plain std::threads when it is null; the
    // lane's time from clock, the steady clock when it is null.
    explicit RequestScheduler(Limits limits, std::shared_ptr<ThreadStarter> starter = nullptr,
                              std::shared_ptr<LaneClock> clock = nullptr);
    // Waits for the requests under way; those still waiting are refused.
    ~RequestScheduler();
    RequestScheduler(const RequestScheduler&) = delete;
    RequestScheduler& operator=(const RequestScheduler&) = delete;

    // False, with request->refused() called, when the server already has
    // waitingPerServer requests waiting or the scheduler stops. When
    // waitingInAll wait already, a request of a server holding fewer than
    // the server holding most gets in, and the newest waiting request of the
    // servers holding most is refused to make room; a request of a server
    // holding most is refused itself.
    bool submit(ScheduledRequest* request, std::string server, WorkKind kind);

    // The request's caller has gone. Waiting, it leaves its queue at once
    // (request->withdrawn()); at a standing window, or one waiting to be
    // finished, the window is finished as its cancel; running, the
    // descriptor its windows and prompts watch becomes readable, a wait for
    // the lane or a prompt's place ends, the work under way (a card or key
    // operation) runs to its end, and the run is told at its next prompt or
    // break between slices to go no further (it ends as a cancel). Nothing
    // when the request is done.
    void withdraw(ScheduledRequest* request);

    // Memory a request holds before it runs (a document decoded while its
    // body arrives), counted with what the requests under way hold. Taken
    // only while it fits in the share of those that hold much; nothing when
    // it does not, and the caller keeps nothing instead. Such holds never
    // keep every request waiting: one runs beside them however much it
    // holds.
    std::optional<BytesHold> holdBytes(size_t bytes);

    // A descriptor that becomes readable when the process ends: every
    // standing window is finished then. Before the first submit.
    void watchEnding(int descriptor);

    // What the request running on the calling thread tells the signing
    // library to report its prompts to; nullptr off the scheduler's runs.
    static UserWaitObserver* currentObserver() noexcept;

    // The breaks of the calling run's own read of its body, when it is a
    // crypto run (which reads on the lane): every slice's time of reading
    // at the event loop's measured speed (WorkCosts::readSliceBytes) it
    // lets others' turns on the lane go first, and a run that is to go no
    // further (its caller gone, the scheduler stopping) ends there as a
    // cancel. Its first slice of hashing after the read is what is left of
    // the turn the read began (laneSliceBytes). Nothing off the
    // scheduler's crypto runs.
    static std::optional<ReadBreaks> currentReadBreaks();

    // The bytes of one slice of long work on the lane: what it hashes in a
    // slice's time (SchedulerLimits::costs).
    size_t sliceBytes() const noexcept { return sliceBytes_; }

    // What runs and waits now, for tests: the policy's counts, the threads,
    // and the runs under way.
    struct Counts : SchedulerPolicy::Counts {
        size_t threads = 0;
        size_t idleThreads = 0;
        // Threads with a request, or between two.
        size_t busyThreads = 0;
        size_t running = 0;
    };
    Counts counts() const;
    // Waits until done holds for the counts, as they change; false when
    // within passed first.
    bool awaitCounts(const std::function<bool(const Counts&)>& done,
                     std::chrono::milliseconds within) const;

private:
    class Run;

    void standingEnded(uint64_t number) noexcept override;
    void lastingClosed(uint64_t number) noexcept override;

    LaneTime now() const;
    Counts countsLocked() const;
    // Under mutex_: hands what may run now to idle or new threads.
    void dispatch();
    // dispatch(), leaving the idle threads it hands work to unwoken until
    // the caller calls pool_.wakeOwed() without mutex_: the first thing
    // such a thread does is take mutex_.
    void dispatchWakingLater();
    // Under mutex_: false, with the request put back, when no thread could
    // be had.
    bool startRun(SchedulerPolicy::Admission admission);
    // Runs admission and, on the same warm thread, what may run next.
    void runLoop(SchedulerPolicy::Admission admission);
    // Under mutex_: what a run's end leaves to do without it.
    struct AfterRun;
    AfterRun endRun(Run& run, const RunOutcome& outcome);
    // Under mutex_: hands the lane and prompt places the policy gave to
    // their runs, and wakes them.
    void deliverGrants();
    void keepLasting(Run& run, UniqueFd descriptor);
    void threadFreed(bool roomWanted);
    void giveBackHeld(Hold hold);
    void changed() const { countsChanged_.notify_all(); }

    // What a run under way asks of the face, as its observer.
    void waitingForUser(Run& run, bool waiting);
    void yieldLane(Run& run);
    bool mayGoOn(Run& run);
    bool awaitPromptPlace(Run& run, bool keepsLane);
    void userActed(Run& run);
    void promptEnded(Run& run);
    int callerGoneDescriptor(Run& run);
    UserWaitObserver::WindowWay windowWay(Run& run);
    LastingRoom lastingWindowRoom(Run& run);
    // Under mutex_: the run waits for the lane it asked for.
    void awaitLane(Run& run, std::unique_lock<std::mutex>& lock);

    const std::shared_ptr<LaneClock> clock_;
    const size_t sliceBytes_;
    const WorkCosts costs_;
    mutable std::mutex mutex_;
    mutable std::condition_variable countsChanged_;
    SchedulerPolicy policy_;
    // The runs under way, by their holds' numbers.
    std::map<uint64_t, Run*> runs_;
    std::map<uint64_t, Hold> lasting_;
    uint64_t lastingCount_ = 0;
    WindowPoller poller_;
    WorkerPool pool_;
    // Under mutex_: set by dispatchWakingLater while it dispatches.
    bool wakeLater_ = false;
};

// Memory counted by the scheduler until the hold goes; the scheduler outlives
// every hold it gave.
class RequestScheduler::BytesHold {
public:
    BytesHold(BytesHold&& other) noexcept
        : scheduler_(std::exchange(other.scheduler_, nullptr)), hold_(std::move(other.hold_)) {}
    BytesHold& operator=(BytesHold&& other) noexcept {
        if (this != &other) {
            release();
            scheduler_ = std::exchange(other.scheduler_, nullptr);
            hold_ = std::move(other.hold_);
        }
        return *this;
    }
    BytesHold(const BytesHold&) = delete;
    BytesHold& operator=(const BytesHold&) = delete;
    ~BytesHold() { release(); }

private:
    friend class RequestScheduler;
    BytesHold(RequestScheduler* scheduler, Hold hold)
        : scheduler_(scheduler), hold_(std::move(hold)) {}
    void release() noexcept {
        if (scheduler_ != nullptr) {
            std::exchange(scheduler_, nullptr)->giveBackHeld(std::move(hold_));
        }
    }

    RequestScheduler* scheduler_;
    Hold hold_;
};
