// What a run under way asks of the scheduler while it runs: the lane after a
// prompt or between slices, a prompt's place, its windows' way. Each run
// waits on its own condition, and a wait ends without what it waited for
// when the run's caller goes or the scheduler stops; the run is then told to
// go no further, and its command ends as the user's cancel.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "host/dispatcher/request_scheduler.h"
#include "host/dispatcher/scheduler_run.h"

void RequestScheduler::Run::signalCallerGone() {
    if (!callerGoneSignal.valid()) {
        return;
    }
    const uint64_t one = 1;
    while (::write(callerGoneSignal.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

void RequestScheduler::waitingForUser(Run& run, bool waiting) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (waiting) {
        policy_.atPrompt(run.hold, now());
        deliverGrants();
        dispatch();
        changed();
        return;
    }
    if (policy_.backFromPrompt(run.hold, now())) {
        awaitLane(run, lock);
    }
}

void RequestScheduler::yieldLane(Run& run) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (policy_.yieldLane(run.hold, now())) {
        awaitLane(run, lock);
    }
}

void RequestScheduler::awaitLane(Run& run, std::unique_lock<std::mutex>& lock) {
    run.laneGranted.reset();
    deliverGrants();
    dispatch();
    // A waiting request whose turn it was had no thread to run on, or none
    // can be started: the lane does not stand idle while a run waits for it.
    policy_.giveIdleLane(now());
    deliverGrants();
    changed();
    run.wake.wait(lock,
                  [this, &run] { return run.laneGranted || run.callerGone || policy_.stopping(); });
    if (!run.laneGranted.value_or(false)) {
        // Its caller has gone, or the scheduler stops: the run goes no
        // further (mayGoOn), and ends without the lane.
        policy_.leaveLaneWait(run.number());
    }
    run.laneGranted.reset();
    changed();
}

// What ends a wait without its grant ends the run too: asked after every
// wait, so a run whose caller went while it held the lane stops as well.
bool RequestScheduler::mayGoOn(Run& run) {
    std::lock_guard<std::mutex> lock(mutex_);
    return !run.callerGone && !policy_.stopping();
}

bool RequestScheduler::awaitPromptPlace(Run& run, bool keepsLane) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (run.callerGone || policy_.stopping()) {
        return false;
    }
    run.placeGranted.reset();
    switch (policy_.askPromptPlace(run.hold, keepsLane)) {
        case SchedulerPolicy::PromptPlace::kGranted:
            changed();
            return true;
        case SchedulerPolicy::PromptPlace::kRefused:
            // It may have taken the place to wait of another, now refused.
            deliverGrants();
            changed();
            return false;
        case SchedulerPolicy::PromptPlace::kWaits:
            break;
    }
    deliverGrants();
    changed();
    run.wake.wait(
        lock, [this, &run] { return run.placeGranted || run.callerGone || policy_.stopping(); });
    const bool placed = run.placeGranted.value_or(false);
    if (!run.placeGranted) {
        policy_.leavePromptWait(run.number());
    }
    run.placeGranted.reset();
    changed();
    return placed;
}

void RequestScheduler::userActed(Run& run) {
    std::lock_guard<std::mutex> lock(mutex_);
    policy_.userActed(run.hold.holder().server);
}

void RequestScheduler::promptEnded(Run& run) {
    std::lock_guard<std::mutex> lock(mutex_);
    policy_.promptEnded(run.hold);
    deliverGrants();
    dispatch();
    changed();
}

int RequestScheduler::callerGoneDescriptor(Run& run) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!run.callerGoneSignal.valid()) {
        run.callerGoneSignal = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (run.callerGone) {
            run.signalCallerGone();
        }
    }
    return run.callerGoneSignal.get();
}

UserWaitObserver::WindowWay RequestScheduler::windowWay(Run& run) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (run.kind() != WorkKind::kWindows) {
        return UserWaitObserver::WindowWay::kNotHere;
    }
    // Without the poller the window is waited for, as a thread of its own.
    return poller_.start() ? UserWaitObserver::WindowWay::kLeftStanding
                           : UserWaitObserver::WindowWay::kWaited;
}

LastingRoom RequestScheduler::lastingWindowRoom(Run& run) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted from now on when it may open: sites that ask at the same
    // moment never pass the bound together.
    return policy_.leaveLasting(run.hold.holder().server, run.hold);
}
