#include "host/dispatcher/scheduler_standing_windows.h"

#include <utility>

uint64_t StandingWindows::leave(ScheduledRequest* request, Hold hold, bool callerGone) {
    // Standing, it holds no thread and none of its body: only its place on
    // the desktop.
    hold.split(HoldPart::kRunBytes).reset();
    const uint64_t number = ++numbered_;
    standing_.emplace(number, Window{request, std::move(hold), callerGone});
    return number;
}

void StandingWindows::ended(uint64_t standing) {
    const auto found = standing_.find(standing);
    if (found != standing_.end()) {
        finishing_.push_back(std::move(found->second));
        standing_.erase(found);
    }
}

std::optional<StandingWindows::Window> StandingWindows::takeFinishing() {
    if (finishing_.empty()) {
        return std::nullopt;
    }
    Window window = std::move(finishing_.front());
    finishing_.pop_front();
    return window;
}

StandingWindows::CallerGone StandingWindows::callerGone(ScheduledRequest* request) {
    // What its window kept is given back at once: its cancel reads none of
    // it.
    for (auto& [number, window] : standing_) {
        if (window.request == request) {
            window.callerGone = true;
            window.hold.split(HoldPart::kWindowBytes).reset();
            return CallerGone{number, false};
        }
    }
    // A window whose finishing run waits for a thread still finishes the
    // library's command: it ends as the user's cancel.
    for (Window& window : finishing_) {
        if (window.request == request) {
            window.callerGone = true;
            window.hold.split(HoldPart::kWindowBytes).reset();
            window.hold.split(HoldPart::kFinishBytes).reset();
            return CallerGone{std::nullopt, true};
        }
    }
    return CallerGone{};
}

std::vector<StandingWindows::Window> StandingWindows::takeAll() {
    std::vector<Window> windows;
    for (auto& [number, window] : standing_) {
        windows.push_back(std::move(window));
    }
    for (Window& window : finishing_) {
        windows.push_back(std::move(window));
    }
    standing_.clear();
    finishing_.clear();
    return windows;
}
