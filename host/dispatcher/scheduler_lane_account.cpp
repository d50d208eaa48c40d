/*
 * Counts who holds the crypto lane, which servers have a crypto run or a standing prompt, and
 * which runs wait for the lane, and picks the next taker by comparing places read from the waiting
 * account's crypto order. Counts go up as a Hold is made out and come down when that Hold gives
 * its part back through giveBack. Choosing changes nothing and does not look at whether the lane
 * is free, so free() has to be asked before next(); its answer then goes to giveTo() for a waiting
 * run.
 */
#include "host/dispatcher/scheduler_lane_account.h"

#include <algorithm>
#include <utility>

bool LaneAccount::mayTake(const std::string& server) const {
    // The one under way may hold what the next would need (its provider's
    // turn). Its window holds back only its prompts.
    const auto found = servers_.find(server);
    return found == servers_.end() || (found->second.atPrompt == 0 && found->second.running == 0);
}

size_t LaneAccount::running(const std::string& server) const {
    const auto found = servers_.find(server);
    return found != servers_.end() ? found->second.running : 0;
}

std::vector<LaneAccount::Turn> LaneAccount::waitingTurns(const Fits& fits) const {
    std::vector<Turn> waiting;
    const std::deque<std::string>& turns = waiting_.turns(WorkKind::kCrypto);
    const KindOrder& order = waiting_.order(WorkKind::kCrypto);
    // The list names servers, so each brings only its first request: when that one does not fit,
    // its later ones are not tried instead. The index and the job pointer describe the queues as
    // they stand now and are to be used before those change.
    for (size_t turn = 0; turn < turns.size(); ++turn) {
        if (!mayTake(turns[turn])) {
            continue;
        }
        const WaitingJob& first = waiting_.first(turns[turn], WorkKind::kCrypto);
        if (fits(first)) {
            waiting.push_back(Turn{turn, std::nullopt, &first, order.placeOf(turns[turn]),
                                   order.begunOf(turns[turn])});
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
    const KindOrder& order = waiting_.order(WorkKind::kCrypto);
    for (size_t waiter = 0; waiter < waiters_.size(); ++waiter) {
        const std::string& server = waiters_[waiter].server;
        // The server's one place stands for its run here, not for a request as well: the run still
        // counts as running, so mayTake keeps the server's requests out of nextWaiting. A set
        // waiter marks the kind of turn; turn 0 and the null job carry nothing.
        const Turn candidate{0, waiter, nullptr, order.placeOf(server), order.begunOf(server)};
        if (!next || candidate.before(*next)) {
            next = candidate;
        }
    }
    return next;
}

Hold LaneAccount::take(const HoldFor& run) {
    ++holders_;
    ++servers_[run.server].running;
    return Hold(*this, run, holdBit(HoldPart::kLane) | holdBit(HoldPart::kCryptoRun));
}

// Raises only holders_, since the run has counted in running since take() and its own hold keeps
// that part while it waits. Erasing shifts the waiters behind it, so an index is good for one
// call.
Hold LaneAccount::giveTo(size_t waiter) {
    HoldFor run = std::move(waiters_[waiter]);
    waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(waiter));
    ++holders_;
    return Hold(*this, std::move(run), holdBit(HoldPart::kLane));
}

void LaneAccount::atPrompt(Hold& run) {
    // A run already at a prompt is left alone, or atPrompt would rise twice for one part.
    if (run.holder().kind != WorkKind::kCrypto || run.holds(HoldPart::kAtPrompt)) {
        return;
    }
    // Another server's crypto request may run while this one waits; the
    // server's own wait.
    ++servers_[run.holder().server].atPrompt;
    run.join(Hold(*this, run.holder(), holdBit(HoldPart::kAtPrompt)));
    run.split(HoldPart::kLane).reset();
}

bool LaneAccount::askAgain(Hold& run, HoldPart leaving) {
    if (!run.holds(leaving)) {
        return false;
    }
    // Gives back the lane or the prompt but not the crypto run, so the server's next request stays
    // barred while this run waits.
    run.split(leaving).reset();
    waiters_.push_back(run.holder());
    return true;
}

std::optional<std::string> LaneAccount::leaveWait(uint64_t run) {
    const auto found = std::find_if(waiters_.begin(), waiters_.end(),
                                    [run](const HoldFor& waiter) { return waiter.run == run; });
    if (found == waiters_.end()) {
        return std::nullopt;
    }
    // Copied first, because the erase ends what found points to.
    std::string server = found->server;
    waiters_.erase(found);
    return server;
}

std::vector<HoldFor> LaneAccount::stop() {
    return std::exchange(waiters_, {});
}

size_t LaneAccount::atPrompts() const {
    size_t waiting = 0;
    for (const auto& [server, runs] : servers_) {
        waiting += runs.atPrompt;
    }
    return waiting;
}

void LaneAccount::giveBack(HoldPart part, const HoldFor& holder) noexcept {
    // A lookup that adds no entry, as operator[] would: this is noexcept and must not allocate.
    const auto server = servers_.find(holder.server);
    switch (part) {
        case HoldPart::kLane:
            --holders_;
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
            return;
        default:
            return;
    }
}

bool LaneAccount::idle(const std::string& server) const {
    const auto found = servers_.find(server);
    return found == servers_.end() || found->second.atPrompt == 0;
}
