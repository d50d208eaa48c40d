#pragma once

#include <chrono>
#include <mutex>

// A mutex whose waiters first spin for a short while before they sleep.
// Commands that take it follow one another closely under load (a signature
// takes a tenth of a millisecond), and a waiter put to sleep costs the lane
// a wake-up at every hand-over, longer than the work itself on a busy
// machine; a long hold (a PIN prompt) still finds its waiters asleep.
class HandOverMutex {
public:
    explicit HandOverMutex(std::chrono::microseconds spinFor = std::chrono::microseconds(300))
        : spinFor_(spinFor) {}
    HandOverMutex(const HandOverMutex&) = delete;
    HandOverMutex& operator=(const HandOverMutex&) = delete;

    void lock();
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
    std::chrono::microseconds spinFor_;
};

// Serialises the crypto-provider commands of all sessions: each command
// holds it for the whole of its execution.
extern HandOverMutex cryptoCommandMutex;
