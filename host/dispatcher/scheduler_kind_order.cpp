#include "host/dispatcher/scheduler_kind_order.h"

#include <algorithm>

int64_t KindOrder::startOf(const std::string& server) const {
    const auto found = servers_.find(server);
    return found != servers_.end() ? found->second.start : 0;
}

int64_t KindOrder::finishOf(const std::string& server) const {
    const auto found = servers_.find(server);
    return found != servers_.end() ? found->second.finish : 0;
}

int64_t KindOrder::chargeOf(const std::string& server) const {
    const auto found = servers_.find(server);
    return found != servers_.end() ? found->second.finish : time_;
}

void KindOrder::startTurn(const std::string& server) {
    Turn& turn = servers_[server];
    turn.start = std::max(turn.finish, time_);
}

void KindOrder::startNoEarlierThanTime(const std::string& server) {
    Turn& turn = servers_[server];
    turn.start = std::max(turn.start, time_);
}

void KindOrder::give(const std::string& server, int64_t cost) {
    Turn& turn = servers_[server];
    turn.finish = turn.start + cost;
    time_ = std::max(time_, turn.finish);
}

void KindOrder::restore(const std::string& server, int64_t start, int64_t finish) {
    servers_[server] = Turn{start, finish};
}

void KindOrder::charge(const std::string& server, int64_t used) {
    if (const auto found = servers_.find(server); found != servers_.end()) {
        found->second.finish += used;
    }
}

void KindOrder::follow(int64_t time) {
    time_ = std::max(time_, time);
}
