#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// The state by which an update waits for the calls in flight and keeps new
// ones out: the update holds the mutex for its whole length and raises the
// flag once its archive is verified; every request passes the mutex once and
// counts itself while it is inside the library, or while it waits for the
// update's outcome.
struct UpdateGate {
    std::mutex updateMutex;
    std::atomic<int32_t> callsInFlight{0};
    std::atomic<int32_t> callsHeldBack{0};
    std::atomic<bool> updateInProgress{false};

    // Waits for an update under way to end. True when one was installed: the
    // flag outlives the mutex only then, since a failed one clears it before
    // letting go. A request that saw the flag must ask this before it ends
    // the host, or a failed update would end it all the same.
    bool updateInstalled() {
        callsHeldBack.fetch_add(1);
        std::lock_guard pass(updateMutex);
        callsHeldBack.fetch_sub(1);
        return updateInProgress.load();
    }
};

// Counts one call in flight for as long as it lives.
class CallInFlight {
public:
    explicit CallInFlight(UpdateGate& gate) : gate_(gate) { gate_.callsInFlight.fetch_add(1); }
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;
    ~CallInFlight() { gate_.callsInFlight.fetch_sub(1); }

private:
    UpdateGate& gate_;
};
