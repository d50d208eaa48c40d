#pragma once

#include <chrono>
#include <functional>
#include <string>

// The clock and the sleep of the host's bounded waits, apart so that a test
// can run a 30-second wait in no time.
class WaitClock {
public:
    virtual ~WaitClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleepFor(std::chrono::milliseconds duration) = 0;
};

// The steady clock and a real sleep.
WaitClock& steadyWaitClock();

inline constexpr std::chrono::milliseconds kWaitPollInterval{50};

// Tests the predicate at once and then every 50 ms until it holds (true) or
// the time-out in whole seconds has passed (false). A time-out of 0 or less
// gives false without testing. What the predicate throws reaches the caller.
// The predicates are short reads of /proc and the file system, so they run on
// the caller's thread.
bool waitFor(long long timeoutSeconds, const std::function<bool()>& predicate,
             WaitClock& clock = steadyWaitClock());

// Waits for a readable file.
bool waitForFile(const std::string& path, long long timeoutSeconds,
                 WaitClock& clock = steadyWaitClock());

// Waits until the folder no longer lists the file name among its files.
bool waitForFileGone(const std::string& name, const std::string& folder, long long timeoutSeconds,
                     WaitClock& clock = steadyWaitClock());
