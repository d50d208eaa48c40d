#include "host/dispatcher/scheduler_lane_account.h"

#include <algorithm>
#include <utility>

bool LaneAccount::Turn::before(const Turn& other) const {
    return start != other.start ? start < other.start : begun < other.begun;
}

bool LaneAccount::mayTake(const std::string& server) const {
    // The one under way may hold what the next would need (its provider's
    // turn). Its window holds back only its prompts.
    const auto found = servers_.find(server);
    return found == servers_.end() || (found->second.atPrompt == 0 && found->second.running == 0);
}

std::vector<LaneAccount::Turn> LaneAccount::waitingTurns(const Fits& fits) const {
    std::vector<Turn> waiting;
    const std::deque<std::string>& turns = waiting_.turns(WorkKind::kCrypto);
    for (size_t turn = 0; turn < turns.size(); ++turn) {
        if (!mayTake(turns[turn])) {
            continue;
        }
        const WaitingJob& first = waiting_.first(turns[turn], WorkKind::kCrypto);
        if (fits(first)) {
            waiting.push_back(Turn{turn, std::nullopt, &first, charges_.startOf(turns[turn]),
                                   charges_.begunOf(turns[turn])});
        }
    }
    return waiting;
}

std::optional<LaneAccount::Turn> LaneAccount::nextWaiting(const Fits& fits) const {
    std::optional<Turn> next;
    for (const Turn& candidate : waitingTurns(fits)) {
        if (!next || candidate.before(*next)) {
            next = candidate;
        }
    }
    return next;
}

std::optional<LaneAccount::Turn> LaneAccount::next(bool waitersOnly, const Fits& fits) const {
    std::optional<Turn> next = waitersOnly ? std::nullopt : nextWaiting(fits);
    // A run under way takes its turn as it asked again: its bytes are held
    // already, between slices and back from a prompt alike.
    for (size_t waiter = 0; waiter < waiters_.size(); ++waiter) {
        const HoldFor& run = waiters_[waiter];
        const Turn candidate{0, waiter, nullptr, charges_.startOf(run.server),
                             charges_.begunOf(run.server)};
        if (!next || candidate.before(*next)) {
            next = candidate;
        }
    }
    return next;
}

Hold LaneAccount::take(const HoldFor& run) {
    holdLane(run.server);
    ++servers_[run.server].running;
    return Hold(*this, run, holdBit(HoldPart::kLane) | holdBit(HoldPart::kCryptoRun));
}

void LaneAccount::holdLane(const std::string& server) {
    server_ = server;
    since_ = now_;
    ++holders_;
}

void LaneAccount::giveTo(size_t waiter) {
    HoldFor run = std::move(waiters_[waiter]);
    waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(waiter));
    holdLane(run.server);
    charges_.give(run.server, 0, true);
    const uint64_t number = run.run;
    grants_.push_back(
        HoldGrant{number, HoldPart::kLane, Hold(*this, std::move(run), holdBit(HoldPart::kLane))});
}

void LaneAccount::release() {
    --holders_;
    charges_.charge(server_, now_ - since_);
    // A run under way goes on at once when its turn has come; a waiting
    // request is admitted by whoever asks next.
    listener_.laneFreed();
}

void LaneAccount::atPrompt(Hold& run) {
    if (run.holder().kind != WorkKind::kCrypto || run.holds(HoldPart::kAtPrompt)) {
        return;
    }
    // Another server's crypto request may run while this one waits; the
    // server's own wait. The wait is not charged.
    ++servers_[run.holder().server].atPrompt;
    run.join(Hold(*this, run.holder(), holdBit(HoldPart::kAtPrompt)));
    run.split(HoldPart::kLane).reset();
}

bool LaneAccount::askAgain(Hold& run, HoldPart leaving) {
    if (!run.holds(leaving)) {
        return false;
    }
    run.split(leaving).reset();
    // Its next slice is a turn like a request's: behind those that waited
    // while it ran, so a crowd's runs go on one slice each.
    charges_.startTurn(run.holder().server, true);
    waiters_.push_back(run.holder());
    return true;
}

void LaneAccount::leaveWait(uint64_t run) {
    std::erase_if(waiters_, [this, run](const HoldFor& waiter) {
        if (waiter.run != run) {
            return false;
        }
        charges_.close(waiter.server, true);
        return true;
    });
}

void LaneAccount::stop() {
    for (const HoldFor& waiter : waiters_) {
        charges_.close(waiter.server, true);
        grants_.push_back(HoldGrant{waiter.run, HoldPart::kLane, Hold()});
    }
    waiters_.clear();
}

size_t LaneAccount::atPrompts() const {
    size_t waiting = 0;
    for (const auto& [server, runs] : servers_) {
        waiting += runs.atPrompt;
    }
    return waiting;
}

void LaneAccount::giveBack(HoldPart part, const HoldFor& holder) noexcept {
    const auto server = servers_.find(holder.server);
    switch (part) {
        case HoldPart::kLane:
            release();
            return;
        case HoldPart::kAtPrompt:
            if (server != servers_.end()) {
                --server->second.atPrompt;
            }
            return;
        case HoldPart::kCryptoRun:
            if (server != servers_.end()) {
                --server->second.running;
            }
            // Its next turn starts once the lane time is charged.
            if (waiting_.hasWaiting(holder.server, WorkKind::kCrypto)) {
                charges_.startTurn(holder.server);
            }
            return;
        default:
            return;
    }
}

bool LaneAccount::idle(const std::string& server) const {
    const auto found = servers_.find(server);
    return found == servers_.end() || found->second.atPrompt == 0;
}
