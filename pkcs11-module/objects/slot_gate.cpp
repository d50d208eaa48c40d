#include "pkcs11-module/objects/slot_gate.h"

#include "pkcs11-module/core/status_table.h"

namespace kamvo {

void SlotGate::enter() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !asked_; });
    ++inside_;
}

void SlotGate::leave() {
    const std::lock_guard lock(mutex_);
    --inside_;
    if (inside_ == 0 && asked_) {
        changed_.notify_all();
    }
}

Status SlotGate::refresh(const std::function<Status()>& rebuild) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!asked_) {
            return runAlone(lock, rebuild);
        }
        if (!running_) {
            // It has not read the readers yet: what it finds answers this
            // caller too.
            const uint64_t shared = finished_ + 1;
            changed_.wait(lock, [&] { return finished_ >= shared; });
            return lastResult_;
        }
        changed_.wait(lock, [&] { return !running_; });
    }
}

Status SlotGate::runAlone(std::unique_lock<std::mutex>& lock,
                          const std::function<Status()>& rebuild) {
    asked_ = true;
    changed_.wait(lock, [&] { return inside_ == 0; });
    running_ = true;
    lock.unlock();
    // Those who share the refresh hear of a rebuild that threw as of the
    // only thing it throws, a want of memory.
    Status result = kCkr<CKR_HOST_MEMORY>;
    class Reopen {
    public:
        Reopen(SlotGate& gate, std::unique_lock<std::mutex>& lock, const Status& result)
            : gate_(gate), lock_(lock), result_(result) {}
        Reopen(const Reopen&) = delete;
        Reopen& operator=(const Reopen&) = delete;
        ~Reopen() {
            lock_.lock();
            gate_.running_ = false;
            gate_.asked_ = false;
            ++gate_.finished_;
            gate_.lastResult_ = result_;
            gate_.changed_.notify_all();
        }

    private:
        SlotGate& gate_;
        std::unique_lock<std::mutex>& lock_;
        const Status& result_;
    } reopen(*this, lock, result);
    result = rebuild();
    return result;
}

}  // namespace kamvo
