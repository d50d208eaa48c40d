#include "common/wait_for.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "common/filesys.h"

namespace {

class SteadyWaitClock : public WaitClock {
public:
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::now();
    }
    void sleepFor(std::chrono::milliseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
};

}  // namespace

WaitClock& steadyWaitClock() {
    static SteadyWaitClock clock;
    return clock;
}

bool waitFor(long long timeoutSeconds, const std::function<bool()>& predicate, WaitClock& clock) {
    if (timeoutSeconds <= 0) {
        return false;
    }
    const auto deadline = clock.now() + std::chrono::seconds(timeoutSeconds);
    while (true) {
        if (predicate()) {
            return true;
        }
        const auto now = clock.now();
        if (now >= deadline) {
            return false;
        }
        clock.sleepFor(std::min(kWaitPollInterval,
                                std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    }
}

bool waitForFile(const std::string& path, long long timeoutSeconds, WaitClock& clock) {
    return waitFor(
        timeoutSeconds, [&path] { return ::access(path.c_str(), R_OK) == 0; }, clock);
}

bool waitForFileGone(const std::string& name, const std::string& folder, long long timeoutSeconds,
                     WaitClock& clock) {
    return waitFor(
        timeoutSeconds,
        [&] {
            const auto files = filesys::listFolder(folder, true, false, true);
            return std::find(files.begin(), files.end(), name) == files.end();
        },
        clock);
}
