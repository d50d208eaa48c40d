#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "host/dispatcher/worker_pool.h"
#include "platform/files/unique_fd.h"

// One thread that watches every window standing without a thread of its own
// (until its descriptor is readable, its deadline has passed or its caller
// has gone) and every window that outlived its request (until it hangs up),
// and tells of their ends. It knows the windows by the numbers it is given.
class WindowPoller {
public:
    // Told on the poller's thread, without the poller's lock.
    class Ends {
    public:
        virtual void standingEnded(uint64_t number) noexcept = 0;
        virtual void lastingClosed(uint64_t number) noexcept = 0;

    protected:
        ~Ends() = default;
    };

    WindowPoller(std::shared_ptr<ThreadStarter> starter, Ends& ends);
    ~WindowPoller();
    WindowPoller(const WindowPoller&) = delete;
    WindowPoller& operator=(const WindowPoller&) = delete;

    // A descriptor that becomes readable when the process ends: every
    // standing window ends then.
    void watchEnding(int descriptor);
    // Starts the thread once; false when none can be had, or after stop().
    bool start();
    // The descriptor stays its owner's.
    void watchStanding(uint64_t number, int descriptor,
                       std::chrono::steady_clock::time_point deadline, bool callerGone);
    void callerGone(uint64_t number);
    // Watched from the next start() on, if the thread is not there yet.
    void watchLasting(uint64_t number, UniqueFd descriptor);
    // Ends the thread; what stands is no longer watched.
    void stop();

private:
    struct Standing {
        int descriptor;
        std::chrono::steady_clock::time_point deadline;
        bool callerGone;
    };

    void loop();
    void wake();

    const std::shared_ptr<ThreadStarter> starter_;
    Ends& ends_;
    UniqueFd wake_;
    std::mutex mutex_;
    int endingNotice_ = -1;
    bool ending_ = false;
    bool stopping_ = false;
    std::map<uint64_t, Standing> standing_;
    std::map<uint64_t, UniqueFd> lasting_;
    std::thread thread_;
};
