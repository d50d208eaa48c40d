#include "host/dispatcher/scheduler_kind_order.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "host/dispatcher/scheduler_plants.h"

namespace {

// The most lag a turn is given with, or a server brings back: one maximal
// unit ahead of a newcomer, never a crowd's worth. A server kept waiting
// long (for memory, say) would else take unit after unit once it could.
constexpr int kUnitsOfLag = 1;

}  // namespace

bool KindOrder::arrivalOrder() const {
    return planted(SchedulerPlant::kArrivalOrder);
}

long double KindOrder::average() const {
    return present_ > 0 ? sum_ / static_cast<long double>(present_) : idleAverage_;
}

bool KindOrder::eligible(const Turn& turn) const {
    return !turn.present ||
           static_cast<long double>(turn.served) * static_cast<long double>(present_) <= sum_;
}

KindOrder::Place KindOrder::placeOf(const std::string& server) const {
    const auto found = servers_.find(server);
    if (found == servers_.end()) {
        return Place{};
    }
    const Turn& turn = found->second;
    if (arrivalOrder()) {
        return Place{false, 0, turn.begun};
    }
    return Place{!eligible(turn), turn.served + turn.cost(), turn.begun};
}

uint64_t KindOrder::begunOf(const std::string& server) const {
    const auto found = servers_.find(server);
    return found != servers_.end() ? found->second.begun : 0;
}

bool KindOrder::owedNothing(const std::string& server) const {
    const auto found = servers_.find(server);
    return found == servers_.end() || (!found->second.waits() && !found->second.pushedOut);
}

uint64_t KindOrder::keptSince(const std::string& server) const {
    const auto found = servers_.find(server);
    return found != servers_.end() && found->second.pushedOut ? found->second.keptSince : 0;
}

KindOrder::Time KindOrder::keptLag(const Turn& turn) const {
    const Time most = kUnitsOfLag * costs_->sliceTime;
    const Time lag = std::min(turn.lag, most);
    if (lag <= 0) {
        return 0;
    }
    if (turn.pushedOut && planted(SchedulerPlant::kKeptTurnsNeverLapse)) {
        return lag;
    }
    // It fades while the server is away: a crowd's servers that stepped
    // out keep no claim on the order for long.
    const Time away = *now_ - turn.away;
    if (away >= kLagKept) {
        return 0;
    }
    return static_cast<Time>(static_cast<long double>(lag) *
                             static_cast<long double>(kLagKept - away) /
                             static_cast<long double>(kLagKept));
}

void KindOrder::join(const std::string& server, Turn& turn) {
    inDebt_.erase(server);
    if (turn.present) {
        // Back with a debt (a run between slices, a request of a server
        // served beyond its share), it owes at most one maximal unit: the
        // average holds servers that wait for what the lane cannot give
        // (memory, a run place) and take no service, so a larger debt would
        // let every run admitted after it take its whole job first.
        const long double others = sum_ - static_cast<long double>(turn.served);
        const long double most = present_ < 2
                                     ? static_cast<long double>(turn.served)
                                     : (static_cast<long double>(kUnitsOfLag * costs_->sliceTime) *
                                            static_cast<long double>(present_) +
                                        others) /
                                           static_cast<long double>(present_ - 1);
        if (static_cast<long double>(turn.served) > most) {
            const Time capped = static_cast<Time>(std::llround(most));
            sum_ -= static_cast<long double>(turn.served - capped);
            turn.served = capped;
        }
        return;
    }
    const long double average = this->average();
    const Time lag = keptLag(turn);
    // Placed so that once counted its lag is what it kept: the average moves
    // as it joins.
    const long double scaled = present_ == 0 ? 0
                                             : static_cast<long double>(lag) *
                                                   static_cast<long double>(present_ + 1) /
                                                   static_cast<long double>(present_);
    turn.served = static_cast<Time>(std::llround(average - scaled));
    turn.lag = 0;
    turn.present = true;
    sum_ += static_cast<long double>(turn.served);
    ++present_;
}

void KindOrder::remove(const std::string& server, Turn& turn) {
    if (!turn.present) {
        return;
    }
    idleAverage_ = average();
    turn.present = false;
    inDebt_.erase(server);
    --present_;
    sum_ = present_ == 0 ? 0 : sum_ - static_cast<long double>(turn.served);
}

void KindOrder::leave(const std::string& server, Turn& turn) {
    if (!turn.present) {
        return;
    }
    turn.away = *now_;
    const long double average = this->average();
    if (static_cast<long double>(turn.served) > average) {
        // Served beyond its share: it stays counted until the others caught
        // up, or until it was away for a while.
        inDebt_.insert(server);
        return;
    }
    turn.lag = static_cast<Time>(std::llround(average - static_cast<long double>(turn.served)));
    remove(server, turn);
}

void KindOrder::charge(Turn& turn, Time cost) {
    if (turn.present && cost > 0) {
        // It is served no more than one maximal unit behind the others:
        // what it was owed beyond is not made up unit by unit.
        const Time floor =
            static_cast<Time>(std::llround(average())) - kUnitsOfLag * costs_->sliceTime;
        if (turn.served < floor) {
            sum_ += static_cast<long double>(floor - turn.served);
            turn.served = floor;
        }
    }
    turn.served += cost;
    if (turn.present) {
        sum_ += static_cast<long double>(cost);
    }
}

void KindOrder::dropDebt(const Debt& debt) {
    idleAverage_ = average();
    sum_ -= static_cast<long double>(debt.served);
    --present_;
}

void KindOrder::tidy() {
    const auto gone = [this](Time away) { return *now_ - away >= kLagKept; };
    // Debts of servers away long enough are dropped; those the others
    // caught up with end. Ending one lifts the average, which may end
    // more.
    std::erase_if(nobodys_, [this, &gone](const Debt& debt) {
        if (!gone(debt.away)) {
            return false;
        }
        dropDebt(debt);
        return true;
    });
    for (bool ended = true; ended;) {
        ended = false;
        for (auto name = inDebt_.begin(); name != inDebt_.end();) {
            Turn& turn = servers_.at(*name);
            const std::string server = *name++;
            if (gone(turn.away) || eligible(turn)) {
                turn.lag = 0;
                remove(server, turn);
                ended = true;
            }
        }
        std::erase_if(nobodys_, [this, &ended](const Debt& debt) {
            if (static_cast<long double>(debt.served) * static_cast<long double>(present_) > sum_) {
                return false;
            }
            dropDebt(debt);
            ended = true;
            return true;
        });
    }
    if (present_ == 0) {
        sum_ = 0;
    }
}

void KindOrder::startTurn(const std::string& server, Time cost) {
    Turn& turn = servers_[server];
    if (!std::exchange(turn.pushedOut, false)) {
        turn.begun = count();
    }
    turn.requestWaits = true;
    turn.requestCost = cost;
    join(server, turn);
}

void KindOrder::runAsks(const std::string& server, uint64_t ranAt, Time cost) {
    // It asks again like a new request: begun behind those that waited
    // while it ran, and charged for the slice it had.
    Turn& turn = servers_[server];
    turn.begun = planted(SchedulerPlant::kSliceKeepsItsTurn) ? ranAt : count();
    turn.runWaits = true;
    turn.runCost = cost;
    join(server, turn);
}

void KindOrder::give(const std::string& server, bool run, Time goesOn) {
    Turn& turn = servers_[server];
    if (!(run && planted(SchedulerPlant::kSliceKeepsItsTurn))) {
        charge(turn, run ? turn.runCost : turn.requestCost);
    }
    (run ? turn.runWaits : turn.requestWaits) = false;
    turn.pushedOut = false;
    if (goesOn >= 0) {
        turn.requestWaits = true;
        turn.requestCost = goesOn;
        turn.begun = count();
    }
    if (!turn.waits()) {
        leave(server, turn);
    }
    tidy();
}

void KindOrder::close(const std::string& server, bool runWaits) {
    if (const auto found = servers_.find(server); found != servers_.end()) {
        (runWaits ? found->second.runWaits : found->second.requestWaits) = false;
        if (!found->second.waits()) {
            leave(server, found->second);
        }
    }
}

void KindOrder::headLeft(const std::string& server, uint64_t arrival, Time cost) {
    if (const auto found = servers_.find(server); found != servers_.end()) {
        found->second.begun = std::max(found->second.begun, arrival);
        found->second.requestCost = cost;
    }
}

void KindOrder::pushOut(const std::string& server) {
    if (const auto found = servers_.find(server); found != servers_.end()) {
        Turn& turn = found->second;
        turn.requestWaits = false;
        if (!turn.waits()) {
            leave(server, turn);
        }
        if (planted(SchedulerPlant::kPushOutLosesItsTurn)) {
            turn.lag = 0;
            return;
        }
        turn.pushedOut = true;
        turn.keptSince = *begun_ + 1;
    }
}

void KindOrder::lapse(const std::string& server) {
    if (const auto found = servers_.find(server); found != servers_.end()) {
        found->second.pushedOut = false;
        found->second.lag = 0;
    }
}

void KindOrder::restore(const std::string& server, uint64_t begun, Time cost) {
    Turn& turn = servers_[server];
    turn.begun = begun;
    turn.requestWaits = true;
    turn.requestCost = cost;
    join(server, turn);
    // What its turn was charged, given back: it had nothing of it.
    charge(turn, -cost);
}

void KindOrder::forget(const std::string& server) {
    const auto found = servers_.find(server);
    if (found == servers_.end()) {
        return;
    }
    Turn& turn = found->second;
    if (turn.present && inDebt_.contains(server)) {
        inDebt_.erase(server);
        nobodys_.push_back(Debt{turn.served, turn.away});
    } else {
        remove(server, turn);
    }
    servers_.erase(found);
}
