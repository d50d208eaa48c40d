#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "host/dispatcher/scheduler_hold.h"

class ScheduledRequest;

// The windows that stand while their requests hold no thread, and those
// answered that wait for a run to finish them, each with its run's hold:
// what it holds (its place on the desktop, its server's count) is given
// back once its finishing run ends.
class StandingWindows {
public:
    // A standing window's run, or one to be finished.
    struct Window {
        ScheduledRequest* request = nullptr;
        Hold hold;
        bool callerGone = false;
    };

    // A run left its window standing, keeping its hold but for its bytes:
    // the window's number.
    uint64_t leave(ScheduledRequest* request, Hold hold, bool callerGone);
    // The window answered, ran out of time, or its caller went: it is to be
    // finished (also at once, for a window nobody can watch).
    void ended(uint64_t standing);
    void finishNow(Window window) { finishing_.push_back(std::move(window)); }
    // The next to finish; one that got no thread goes first again.
    std::optional<Window> takeFinishing();
    void putBackFinishing(Window window) { finishing_.push_front(std::move(window)); }

    // The caller of request has gone: the number of its standing window, or
    // whether it waits to be finished (then as a cancel).
    struct CallerGone {
        std::optional<uint64_t> standing;
        bool finishing = false;
    };
    CallerGone callerGone(ScheduledRequest* request);

    // Every window left, standing or to be finished.
    std::vector<Window> takeAll();
    size_t standing() const { return standing_.size(); }

private:
    std::map<uint64_t, Window> standing_;
    uint64_t numbered_ = 0;
    std::deque<Window> finishing_;
};
