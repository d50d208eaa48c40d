/*
 * Keeps opaque request pointers in arrival order behind one mutex, and offers one process-wide
 * queue of them to C callers through the quolt_lane_ functions. Pushing and taking may happen on
 * different threads, and since pop() and remove() both take the request out under the lock, only
 * one of them gets it.
 */
#include "host/dispatcher/crypto_lane_queue.h"

#include <algorithm>

#include "host/dispatcher/quolt_dispatch.h"

// Times must not go down from one push to the next, because waitingSince() counts from the front.
void CryptoLaneQueue::push(void* request, uint64_t nowMsec) {
    const std::lock_guard lock(mutex_);
    waiting_.push_back({request, nowMsec});
}

void* CryptoLaneQueue::pop() {
    const std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
        return nullptr;
    }
    void* oldest = waiting_.front().request;
    waiting_.pop_front();
    return oldest;
}

// False means the request is not waiting, for instance because a pop() took it first.
bool CryptoLaneQueue::remove(void* request) {
    const std::lock_guard lock(mutex_);
    const auto found = std::find_if(waiting_.begin(), waiting_.end(),
                                    [request](const Waiting& w) { return w.request == request; });
    if (found == waiting_.end()) {
        return false;
    }
    waiting_.erase(found);
    return true;
}

// The bound is inclusive: with pushes at 100, 150 and 150, asking for 150 gives 3 and for 99 gives
// 0.
size_t CryptoLaneQueue::waitingSince(uint64_t sinceMsec) const {
    const std::lock_guard lock(mutex_);
    // Oldest first: the ones waiting that long are a prefix.
    const auto younger =
        std::find_if(waiting_.begin(), waiting_.end(),
                     [sinceMsec](const Waiting& w) { return w.sinceMsec > sinceMsec; });
    return static_cast<size_t>(younger - waiting_.begin());
}

size_t CryptoLaneQueue::size() const {
    const std::lock_guard lock(mutex_);
    return waiting_.size();
}

namespace {

// The queue of the worker process, which has one event loop.
CryptoLaneQueue& cryptoLaneQueue() {
    // Built on the first call, which C++ guards against threads arriving together.
    static CryptoLaneQueue queue;
    return queue;
}

}  // namespace

extern "C" {

void quolt_lane_push(void* request, uint64_t now_msec) {
    cryptoLaneQueue().push(request, now_msec);
}

void* quolt_lane_pop(void) {
    return cryptoLaneQueue().pop();
}

int quolt_lane_remove(void* request) {
    return cryptoLaneQueue().remove(request) ? 1 : 0;
}

size_t quolt_lane_waiting_since(uint64_t since_msec) {
    return cryptoLaneQueue().waitingSince(since_msec);
}

size_t quolt_lane_size(void) {
    return cryptoLaneQueue().size();
}

}  // extern "C"
