#pragma once

#include <functional>

#include "common/wait_for.h"

namespace updatetest {

// Time that passes only when a wait sleeps; a hook may act during a sleep,
// as another process would meanwhile.
class FakeWaitClock : public WaitClock {
public:
    std::chrono::steady_clock::time_point now() override { return start_ + elapsed_; }
    void sleepFor(std::chrono::milliseconds duration) override {
        elapsed_ += duration;
        if (onSleep) {
            onSleep(elapsed_);
        }
    }
    std::chrono::milliseconds elapsed() const { return elapsed_; }

    std::function<void(std::chrono::milliseconds)> onSleep;

private:
    std::chrono::steady_clock::time_point start_{};
    std::chrono::milliseconds elapsed_{0};
};

}  // namespace updatetest
