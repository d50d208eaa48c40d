#include "host/dispatcher/scheduler_kind_order.h"

#include <algorithm>
#include <utility>

#include "host/dispatcher/scheduler_plants.h"

KindOrder::Place KindOrder::placeOf(const std::string& server) const {
    const auto found = servers_.find(server);
    return found != servers_.end() ? found->second.place : 0;
}

bool KindOrder::owedNothing(const std::string& server) const {
    const auto found = servers_.find(server);
    return found == servers_.end() || (!found->second.waits() && !found->second.pushedOut);
}

KindOrder::Place KindOrder::keptSince(const std::string& server) const {
    const auto found = servers_.find(server);
    return found != servers_.end() && found->second.pushedOut ? found->second.keptSince : 0;
}

void KindOrder::startTurn(const std::string& server) {
    Turn& turn = servers_[server];
    if (!std::exchange(turn.pushedOut, false)) {
        turn.place = now();
    }
    turn.requestWaits = true;
}

void KindOrder::runAsks(const std::string& server, Place ranAt) {
    // It asks again like a new request, behind those that waited while it
    // ran: kept where it was, it would go on before them slice after slice.
    Turn& turn = servers_[server];
    turn.place = planted(SchedulerPlant::kSliceKeepsItsTurn) ? ranAt : now();
    turn.runWaits = true;
}

void KindOrder::give(const std::string& server, bool run) {
    Turn& turn = servers_[server];
    (run ? turn.runWaits : turn.requestWaits) = false;
    turn.pushedOut = false;
}

void KindOrder::close(const std::string& server, bool runWaits) {
    if (const auto found = servers_.find(server); found != servers_.end()) {
        (runWaits ? found->second.runWaits : found->second.requestWaits) = false;
    }
}

void KindOrder::headLeft(const std::string& server, Place arrival) {
    if (const auto found = servers_.find(server); found != servers_.end()) {
        found->second.place = std::max(found->second.place, arrival);
    }
}

void KindOrder::pushOut(const std::string& server) {
    if (const auto found = servers_.find(server); found != servers_.end()) {
        found->second.requestWaits = false;
        if (planted(SchedulerPlant::kPushOutLosesItsTurn)) {
            return;
        }
        found->second.pushedOut = true;
        found->second.keptSince = *taken_ + 1;
    }
}

void KindOrder::restore(const std::string& server, Place place) {
    Turn& turn = servers_[server];
    turn.place = place;
    turn.requestWaits = true;
}
