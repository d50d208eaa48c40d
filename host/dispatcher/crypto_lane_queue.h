#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

// The crypto commands waiting for a thread, oldest first. nginx's event loop
// adds them; whichever pool thread comes for the next one takes the oldest,
// so a command never waits in the queue of a thread that stands at a prompt:
// the event loop sends more threads after the commands that wait too long.
class CryptoLaneQueue {
public:
    void push(void* request, uint64_t nowMsec);
    // The oldest waiting request; nullptr when none waits.
    void* pop();
    // Takes a request out that no thread will come for.
    bool remove(void* request);
    // How many wait since sinceMsec or longer.
    size_t waitingSince(uint64_t sinceMsec) const;
    size_t size() const;

private:
    struct Waiting {
        void* request;
        uint64_t sinceMsec;
    };

    mutable std::mutex mutex_;
    std::deque<Waiting> waiting_;
};
