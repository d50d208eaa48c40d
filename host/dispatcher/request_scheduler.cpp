/*
 * Puts requests through a policy's queues and runs them on pooled threads, with one mutex over the
 * policy, the runs under way and the lasting holds. submit queues a request, dispatch turns
 * admissions into calls of runLoop on a thread, and endRun turns a run's outcome into a standing
 * window, a new queueing or a last call on the request. The requests' own code that runs, refuses
 * or finishes them is called without the mutex. Grants from the policy reach waiting runs through
 * deliverGrants, and changed wakes those waiting in awaitCounts.
 */
#include "host/dispatcher/request_scheduler.h"

#include <utility>
#include <vector>

#include "common/basic_exception.h"
#include "common/message_catalog.h"
#include "common/shared_codes.h"
#include "host/dispatcher/scheduler_run.h"

namespace {

// Set by runLoop just around the request's run(), so code called from there finds its own run and
// other threads see null.
thread_local UserWaitObserver* currentRun = nullptr;

class SteadyLaneClock : public LaneClock {
public:
    std::chrono::nanoseconds now() override {
        return std::chrono::steady_clock::now().time_since_epoch();
    }
};

}  // namespace

// The poller and the pool both call back into this object, so mutex_, policy_ and runs_ are
// declared before them and exist by the time either is built.
RequestScheduler::RequestScheduler(Limits limits, std::shared_ptr<ThreadStarter> starter,
                                   std::shared_ptr<LaneClock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SteadyLaneClock>()),
      sliceBytes_(limits.costs.sliceBytes()),
      costs_(limits.costs),
      policy_(limits),
      poller_(starter ? starter : plainThreads(), *this),
      pool_(WorkerPool::Limits{limits.maxThreads, limits.keptThreads, limits.idleThreadLife},
            starter, [this](bool roomWanted) { threadFreed(roomWanted); }) {}

RequestScheduler::~RequestScheduler() {
    std::vector<ScheduledRequest*> refused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refused = policy_.stop();
        deliverGrants();
        // Runs asleep on their own condition must look again now, or pool_.stop() below would wait
        // for them in vain.
        for (auto& [number, run] : runs_) {
            run->wake.notify_all();
        }
        changed();
    }
    // What waits is answered at once, not after the work under way.
    for (ScheduledRequest* request : refused) {
        request->refused();
    }
    // Stopped without mutex_, because the callbacks of both take it: a stop that waited for such a
    // callback while holding it would deadlock.
    poller_.stop();
    pool_.stop();
    // The windows still standing are finished here: their requests are
    // answered (their windows closed as the user's cancel, or as the
    // service's end once it was announced).
    std::vector<SchedulerPolicy::Unfinished> unfinished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unfinished = policy_.takeUnfinished();
    }
    // These run on the destroying thread without currentRun being set for them, and finished()
    // follows whatever outcome run() gives.
    for (SchedulerPolicy::Unfinished& window : unfinished) {
        (void)window.request->run();
        window.request->finished();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    unfinished.clear();
    lasting_.clear();
}

void RequestScheduler::watchEnding(int descriptor) {
    poller_.watchEnding(descriptor);
}

UserWaitObserver* RequestScheduler::currentObserver() noexcept {
    return currentRun;
}

std::optional<ReadBreaks> RequestScheduler::currentReadBreaks() {
    // The downcast holds because runLoop alone sets currentRun, and to a Run.
    auto* const run = static_cast<Run*>(currentRun);
    if (run == nullptr || run->workKind != WorkKind::kCrypto) {
        return std::nullopt;
    }
    // The lane is yielded first and mayGoOn asked afterwards, so a caller that left during the
    // wait is noticed before more is read. The lambda keeps a bare pointer to the run, so the
    // breaks must not outlive it.
    const auto pause = [run] {
        run->yieldLane();
        if (!run->mayGoOn()) {
            // As the library ends a command cut short between two slices.
            throw BasicException(status::kCanceled, providerMessages.text("CP-008011"));
        }
    };
    const WorkCosts& costs = run->scheduler().costs_;
    return ReadBreaks(costs.readSliceBytes(), pause, [run, pause, &costs](size_t readInTurn) {
        // The turn's hashing is what its read left; too little, and the
        // read ends the turn.
        const size_t left = costs.sliceBytesAfterRead(readInTurn);
        // With nothing left, the pause ends the turn and firstSliceBytes stays as it was; with
        // 4096 bytes left, the first slice of hashing is set to 4096.
        if (left == 0) {
            pause();
        } else {
            run->firstSliceBytes = left;
        }
    });
}

LaneTime RequestScheduler::now() const {
    return clock_->now().count();
}

// The policy decides under mutex_, and the requests concerned are told after it is released. A
// queued request may already be running, or even done, when this returns true.
bool RequestScheduler::submit(ScheduledRequest* request, std::string server, WorkKind kind) {
    SchedulerPolicy::Submitted submitted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        submitted = policy_.submit(request, server, kind, request->bytesToHold(), now(),
                                   request->bytesAtWindow());
        if (submitted.queued) {
            dispatchWakingLater();
        }
        changed();
    }
    pool_.wakeOwed();
    if (submitted.pushedOut != nullptr) {
        submitted.pushedOut->refused();
    }
    // Tested before queued, so a request turned away for its window bytes gets this one call and
    // not refused() as well.
    if (submitted.windowBytesFull) {
        request->refusedForWindowBytes();
    } else if (!submitted.queued) {
        request->refused();
    }
    pool_.reapEnded();
    return submitted.queued;
}

void RequestScheduler::withdraw(ScheduledRequest* request) {
    SchedulerPolicy::Withdrawn withdrawn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        withdrawn = policy_.withdraw(request);
        if (withdrawn.what == SchedulerPolicy::Withdrawal::kStandingCallerGone) {
            poller_.callerGone(withdrawn.standing);
        }
        if (withdrawn.what == SchedulerPolicy::Withdrawal::kNotHere) {
            // runs_ is keyed by the holds' numbers, not by request, hence the search. The
            // callerGone test makes the signal go out once, however often withdraw is called.
            for (auto& [number, run] : runs_) {
                if (run->request == request && !run->callerGone) {
                    run->callerGone = true;
                    run->signalCallerGone();
                    // The signal above reaches work that watches the descriptor; this reaches a
                    // run asleep on its condition.
                    run->wake.notify_all();
                }
            }
        }
        changed();
    }
    if (withdrawn.what == SchedulerPolicy::Withdrawal::kLeftItsQueue) {
        request->withdrawn();
    }
    pool_.reapEnded();
}

std::optional<RequestScheduler::BytesHold> RequestScheduler::holdBytes(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<Hold> hold = policy_.holdBytes(bytes);
    if (!hold) {
        return std::nullopt;
    }
    changed();
    // The temporary is destroyed while mutex_ is still held. Moving from it leaves its scheduler_
    // null, so its destructor does not call giveBackHeld, which would lock the same mutex again.
    return BytesHold(this, std::move(*hold));
}

void RequestScheduler::giveBackHeld(Hold hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Let go before gaveBack, so that the policy counts the memory as free when it looks for whom
    // to serve.
    hold.reset();
    policy_.gaveBack();
    deliverGrants();
    // Requests that waited for memory may fit now.
    dispatch();
    changed();
}

void RequestScheduler::dispatchWakingLater() {
    wakeLater_ = true;
    dispatch();
    wakeLater_ = false;
}

void RequestScheduler::dispatch() {
    // Room is checked before admitting, so that a request is not taken from its queue merely to be
    // put back.
    while (!policy_.stopping() && pool_.hasRoom()) {
        std::optional<SchedulerPolicy::Admission> admission =
            policy_.admitNext(std::nullopt, now());
        deliverGrants();
        // A failed start also ends the loop: the request is first in its queue again, and going
        // round could admit it without end.
        if (!admission || !startRun(std::move(*admission))) {
            return;
        }
    }
}

bool RequestScheduler::startRun(SchedulerPolicy::Admission admission) {
    // Kept here until a thread takes it: one that gets none is put back.
    auto taken = std::make_shared<std::optional<SchedulerPolicy::Admission>>(std::move(admission));
    // Once this returns true, the new thread may be moving the admission out without mutex_, so
    // taken must not be touched here again.
    if (pool_.run([this, taken] { runLoop(std::move(**taken)); }, wakeLater_)) {
        return true;
    }
    // No thread to be had now: the request waits first in its queue for the
    // next thread that comes free or can be started, as it would behind
    // maxThreads.
    policy_.putBack(std::move(**taken), now());
    taken->reset();
    deliverGrants();
    return false;
}

void RequestScheduler::deliverGrants() {
    // Asked again until nothing comes, since gaveBack below may lead to new grants. If run 7 ended
    // before its lane grant was delivered, the hold goes back and a later round can give the lane
    // to run 9.
    for (std::vector<SchedulerPolicy::Grant> grants = policy_.takeGrants(); !grants.empty();
         grants = policy_.takeGrants()) {
        bool dropped = false;
        for (SchedulerPolicy::Grant& grant : grants) {
            const auto found = runs_.find(grant.run);
            if (found == runs_.end()) {
                // Its run has ended meanwhile: what it was granted goes on.
                dropped = dropped || static_cast<bool>(grant.hold);
                grant.hold.reset();
                continue;
            }
            Run& run = *found->second;
            // Read before the hold is moved away. An empty hold sets the flag to false, and the
            // run is woken all the same.
            const bool granted = static_cast<bool>(grant.hold);
            run.hold.join(std::move(grant.hold));
            (grant.part == HoldPart::kLane ? run.laneGranted : run.placeGranted) = granted;
            run.wake.notify_all();
        }
        if (dropped) {
            policy_.gaveBack();
        }
    }
}

struct RequestScheduler::AfterRun {
    // Another request, refused to make room when the ended run's own was queued again; it is told
    // in addition to call.
    ScheduledRequest* pushedOut = nullptr;
    // Which of the request's calls ends it here, if one does.
    enum class Call {
        kNone,
        kFinished,
        kRefused,
        kRefusedForWindowBytes,
        kWithdrawn
    } call = Call::kNone;
};

void RequestScheduler::runLoop(SchedulerPolicy::Admission admission) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<SchedulerPolicy::Admission> next(std::move(admission));
    while (next) {
        // Lives on this thread's stack while runs_ points to it, so endRun must erase the entry
        // before this pass ends.
        Run run(*this, std::move(*next));
        next.reset();
        runs_.emplace(run.number(), &run);
        changed();
        lock.unlock();
        currentRun = &run;
        const RunOutcome outcome = run.request->run();
        currentRun = nullptr;
        lock.lock();
        const WorkKind kind = run.kind();
        const AfterRun after = endRun(run, outcome);
        // The warm thread goes straight on with the next request it may
        // run; the others are handed to idle or new threads.
        next = policy_.admitNext(kind, now());
        deliverGrants();
        dispatchWakingLater();
        if (!next) {
            // Free from here on: work that comes while the request is told
            // it ended may be handed to this thread.
            pool_.freeCurrent();
        }
        changed();
        lock.unlock();
        pool_.wakeOwed();
        if (after.pushedOut != nullptr) {
            after.pushedOut->refused();
        }
        switch (after.call) {
            case AfterRun::Call::kFinished:
                run.request->finished();
                break;
            case AfterRun::Call::kRefused:
                run.request->refused();
                break;
            case AfterRun::Call::kRefusedForWindowBytes:
                run.request->refusedForWindowBytes();
                break;
            case AfterRun::Call::kWithdrawn:
                run.request->withdrawn();
                break;
            // The request is at a standing window or waits in the policy again, and another thread
            // may already be running it, so it is not touched here.
            case AfterRun::Call::kNone:
                break;
        }
        // The next pass enters its run in runs_ under mutex_, and this pass's Run is destroyed
        // under it too.
        lock.lock();
    }
}

RequestScheduler::AfterRun RequestScheduler::endRun(Run& run, const RunOutcome& outcome) {
    // Erased first: a grant that still comes for this number is then passed on by deliverGrants.
    runs_.erase(run.number());
    // Copied now, because the hold is moved away below and queueing again needs the server.
    const std::string server = run.hold.holder().server;
    // Done while the run still has its hold, from which the lasting part is taken. A negative
    // descriptor means there is no such window.
    if (outcome.lastingWindow >= 0) {
        keepLasting(run, UniqueFd(outcome.lastingWindow));
    }
    AfterRun after;
    if (outcome.standingWindow >= 0) {
        // It keeps what it holds, as if it ran on: the window is on the
        // desktop. Without a poller to watch it, it is finished at once, as
        // a cancel.
        if (!policy_.stopping() && poller_.start()) {
            // The policy and the poller learn of the window under one lock, so standingEnded,
            // which needs it, cannot come in between. Both are told of a caller already gone,
            // since withdraw could mark only the run.
            const uint64_t number =
                policy_.leaveStanding(run.request, std::move(run.hold), run.callerGone);
            poller_.watchStanding(number, outcome.standingWindow, outcome.deadline, run.callerGone);
        } else {
            policy_.finishNow(run.request, std::move(run.hold), run.callerGone);
        }
        return after;
    }
    // What the run held goes back before its request is queued again, so the request does not
    // compete with its own old hold.
    policy_.runEnded(std::move(run.hold), now());
    // A request whose caller left while it was looked at is not queued
    // again for nobody.
    if (!outcome.belongsTo) {
        // Without belongsTo the request is done. With it, the run found that the work is of
        // another kind, and the request is queued again as that kind for the same server.
        after.call = AfterRun::Call::kFinished;
    } else if (run.callerGone) {
        after.call = AfterRun::Call::kWithdrawn;
    } else {
        const SchedulerPolicy::Submitted again =
            policy_.submit(run.request, server, *outcome.belongsTo, run.request->bytesToHold(),
                           now(), run.request->bytesAtWindow());
        after.pushedOut = again.pushedOut;
        after.call = again.queued            ? AfterRun::Call::kNone
                     : again.windowBytesFull ? AfterRun::Call::kRefusedForWindowBytes
                                             : AfterRun::Call::kRefused;
    }
    return after;
}

void RequestScheduler::keepLasting(Run& run, UniqueFd descriptor) {
    const uint64_t number = ++lastingCount_;
    // Stored before the poller watches the descriptor, so that lastingClosed finds the hold to
    // erase. The numbers are counted apart from those of runs: the first is 1.
    lasting_.emplace(number, policy_.keepLasting(run.hold.holder().server, run.hold));
    (void)poller_.start();
    poller_.watchLasting(number, std::move(descriptor));
}

void RequestScheduler::standingEnded(uint64_t number) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    policy_.standingEnded(number);
    dispatch();
    changed();
}

void RequestScheduler::lastingClosed(uint64_t number) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing the entry lets its hold go, so it comes before gaveBack. Runs already waiting get
    // their grants before dispatch starts new ones.
    lasting_.erase(number);
    policy_.gaveBack();
    deliverGrants();
    dispatch();
    changed();
}

// Takes mutex_ itself, so the pool must not call it from within run() or freeCurrent(), which are
// called with that mutex held.
void RequestScheduler::threadFreed(bool roomWanted) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (roomWanted) {
        dispatch();
    }
    changed();
}

RequestScheduler::Counts RequestScheduler::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return countsLocked();
}

bool RequestScheduler::awaitCounts(const std::function<bool(const Counts&)>& done,
                                   std::chrono::milliseconds within) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // done is called with mutex_ held, so it must not call counts() or submit. It is tried once
    // before any waiting, and a condition that already holds returns true at once.
    return countsChanged_.wait_for(lock, within, [&] { return done(countsLocked()); });
}

RequestScheduler::Counts RequestScheduler::countsLocked() const {
    // The pool is asked with mutex_ held, so the pool must not wait for mutex_ while it keeps a
    // lock of its own.
    const WorkerPool::Counts threads = pool_.counts();
    Counts counts;
    // Fills only the policy's part of the counts; the fields added for threads and runs follow.
    static_cast<SchedulerPolicy::Counts&>(counts) = policy_.counts();
    counts.threads = threads.threads;
    counts.idleThreads = threads.idle;
    counts.busyThreads = threads.busy;
    // Standing windows are not among these, as endRun has erased their runs.
    counts.running = runs_.size();
    return counts;
}
