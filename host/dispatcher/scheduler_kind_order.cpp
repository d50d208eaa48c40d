#include "host/dispatcher/scheduler_kind_order.h"

#include <algorithm>
#include <utility>

int64_t KindOrder::startOf(const std::string& server) const {
    const auto found = servers_.find(server);
    return found != servers_.end() ? found->second.start : 0;
}

int64_t KindOrder::finishOf(const std::string& server) const {
    const auto found = servers_.find(server);
    return found != servers_.end() ? found->second.finish : 0;
}

uint64_t KindOrder::begunOf(const std::string& server) const {
    const auto found = servers_.find(server);
    return found != servers_.end() ? found->second.begun : 0;
}

bool KindOrder::owedNothing(const std::string& server) const {
    const auto found = servers_.find(server);
    // No finish is ever ahead of the kind's time, the latest finish given.
    return found == servers_.end() || (!found->second.waits() && !found->second.pushedOut);
}

uint64_t KindOrder::keptSince(const std::string& server) const {
    const auto found = servers_.find(server);
    return found != servers_.end() && found->second.pushedOut ? found->second.keptSince : 0;
}

int64_t KindOrder::floor() const {
    // Start-time fair queueing starts a newcomer at the start of the turn in
    // service, ahead of a server served once that waits for its next; names
    // cost nothing, so a crowd of newcomers would keep that server waiting
    // for ever. Starting behind every turn begun before (the latest start
    // given, which a turn that ended since still bounds) costs a newcomer at
    // most one turn of each that waits.
    return std::max(time_, latestStart_);
}

void KindOrder::startTurn(const std::string& server, bool runWaits) {
    const int64_t start = floor();
    Turn& turn = servers_[server];
    if (!runWaits && std::exchange(turn.pushedOut, false)) {
        turn.requestWaits = true;
        return;
    }
    turn.start = std::max(turn.finish, start);
    latestStart_ = turn.start;
    turn.begun = ++*begun_;
    (runWaits ? turn.runWaits : turn.requestWaits) = true;
}

void KindOrder::startNoEarlierThanTime(const std::string& server) {
    Turn& turn = servers_[server];
    turn.start = std::max(turn.start, time_);
}

void KindOrder::give(const std::string& server, int64_t cost, bool run) {
    Turn& turn = servers_[server];
    turn.finish = turn.start + cost;
    (run ? turn.runWaits : turn.requestWaits) = false;
    turn.pushedOut = false;
    time_ = std::max(time_, turn.finish);
}

void KindOrder::close(const std::string& server, bool runWaits) {
    if (const auto found = servers_.find(server); found != servers_.end()) {
        (runWaits ? found->second.runWaits : found->second.requestWaits) = false;
    }
}

void KindOrder::headLeft(const std::string& server, uint64_t arrival, int64_t floorAtArrival) {
    if (const auto found = servers_.find(server); found != servers_.end()) {
        found->second.begun = std::max(found->second.begun, arrival);
        found->second.start = std::max(found->second.start, floorAtArrival);
        latestStart_ = std::max(latestStart_, found->second.start);
    }
}

void KindOrder::pushOut(const std::string& server) {
    if (const auto found = servers_.find(server); found != servers_.end()) {
        found->second.requestWaits = false;
        found->second.pushedOut = true;
        found->second.keptSince = *begun_ + 1;
    }
}

KindOrder::Saved KindOrder::save(const std::string& server) const {
    const auto found = servers_.find(server);
    return found != servers_.end()
               ? Saved{found->second.start, found->second.finish, found->second.begun}
               : Saved{};
}

void KindOrder::restore(const std::string& server, const Saved& saved) {
    Turn& turn = servers_[server];
    turn.start = saved.start;
    turn.finish = saved.finish;
    turn.begun = saved.begun;
    turn.requestWaits = true;
}

void KindOrder::charge(const std::string& server, int64_t used) {
    if (const auto found = servers_.find(server); found != servers_.end()) {
        found->second.finish += used;
        time_ = std::max(time_, found->second.finish);
    }
}
