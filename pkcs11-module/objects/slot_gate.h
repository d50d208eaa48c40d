#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "pkcs11-module/core/status.h"

// The way into the slots, which a refresh of the slot table closes while it
// rebuilds the table. Once a refresh is asked for, calls that come later
// wait for it; it begins as soon as the calls already inside have left, so
// callers that keep coming cannot hold it off. Refreshes asked while one
// still waits to begin take its result rather than running again. A lock of
// the module's own, not one of the application's locking routines: it
// waits on a condition, which those routines cannot.
namespace kamvo {

class SlotGate {
public:
    SlotGate() = default;
    SlotGate(const SlotGate&) = delete;
    SlotGate& operator=(const SlotGate&) = delete;

    // Waits while a refresh is asked for or under way.
    void enter();
    void leave();

    // Runs rebuild with no call inside, or answers with the result of the
    // refresh that already waits to begin. The caller must not be inside.
    Status refresh(const std::function<Status()>& rebuild);

private:
    // Runs rebuild outside the gate's mutex; lock is held on entry and on
    // return, and the gate opens again whatever rebuild does.
    Status runAlone(std::unique_lock<std::mutex>& lock, const std::function<Status()>& rebuild);

    std::mutex mutex_;
    std::condition_variable changed_;
    size_t inside_ = 0;
    // A refresh was asked for: from then on no call enters until it is done.
    bool asked_ = false;
    // The asked refresh has begun: a refresh asked now may come too late
    // for it and needs one of its own.
    bool running_ = false;
    uint64_t finished_ = 0;
    Status lastResult_ = Status::kStatusOk;
};

}  // namespace kamvo
