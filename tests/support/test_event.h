#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/testing/test_support.h"

namespace testsupport {

// Set once by one thread, waited for by another. The wait gives up only at
// the safety net: a test that reaches it has lost the event it waits for.
class Event {
public:
    void set() {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, testsupport::kSafetyNet, [this] { return set_; });
    }
    bool isSet() {
        std::lock_guard<std::mutex> lock(mutex_);
        return set_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace testsupport
