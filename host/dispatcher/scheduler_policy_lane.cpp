// The policy's crypto lane: who takes it next, and what a run under way lets
// go and asks for again while it runs.

#include <algorithm>
#include <utility>

#include "host/dispatcher/scheduler_policy.h"

namespace {

constexpr unsigned bit(HoldPart part) {
    return static_cast<unsigned>(part);
}

}  // namespace

bool SchedulerPolicy::laneMayTake(const ServerState& state) {
    // The one under way may hold what the next would need (its provider's
    // turn). Its window holds back only its prompts.
    return state.atUser <= state.windows && state.cryptoRunning == 0;
}

std::optional<SchedulerPolicy::LaneTurn> SchedulerPolicy::nextOnLane(
    bool waitersOnly, const MemoryReserve& reserve) const {
    std::optional<LaneTurn> next;
    const auto consider = [&next](const LaneTurn& turn) {
        if (!next || turn.before(*next)) {
            next = turn;
        }
    };
    if (!waitersOnly) {
        const std::deque<std::string>& turns = turns_[kindIndex(WorkKind::kCrypto)];
        for (size_t turn = 0; turn < turns.size(); ++turn) {
            const ServerState& state = servers_.at(turns[turn]);
            if (!laneMayTake(state)) {
                continue;
            }
            const Job& first = state.waiting[kindIndex(WorkKind::kCrypto)].front();
            if (!fitsBeside(first, reserve)) {
                continue;
            }
            consider(LaneTurn{turn, std::nullopt, state.start[kindIndex(WorkKind::kCrypto)],
                              state.finish[kindIndex(WorkKind::kCrypto)], first.arrival,
                              first.bytes});
        }
    }
    // A run under way goes on where its charge stands: its bytes are held
    // already, between slices and back from a prompt alike.
    for (size_t waiter = 0; waiter < laneWaiters_.size(); ++waiter) {
        const HoldFor& run = laneWaiters_[waiter].run;
        const auto server = servers_.find(run.server);
        const int64_t charge = server != servers_.end()
                                   ? server->second.finish[kindIndex(WorkKind::kCrypto)]
                                   : virtualTime_[kindIndex(WorkKind::kCrypto)];
        consider(LaneTurn{0, waiter, charge, charge, run.arrival, 0});
    }
    return next;
}

std::optional<SchedulerPolicy::Admission> SchedulerPolicy::takeLaneTurn(
    const MemoryReserve& reserve) {
    const std::optional<LaneTurn> next = nextOnLane(false, reserve);
    if (!next) {
        return std::nullopt;
    }
    if (next->waiter) {
        giveLane(*next->waiter);
        return std::nullopt;
    }
    return admitFirstWaiting(WorkKind::kCrypto, next->turn);
}

void SchedulerPolicy::holdLane(const std::string& server) {
    laneServer_ = server;
    laneSince_ = now_;
    ++laneHolders_;
}

void SchedulerPolicy::giveLane(size_t waiter) {
    HoldFor run = std::move(laneWaiters_[waiter].run);
    laneWaiters_.erase(laneWaiters_.begin() + static_cast<std::ptrdiff_t>(waiter));
    holdLane(run.server);
    const uint64_t number = run.run;
    grants_.push_back(
        Grant{number, HoldPart::kLane, Hold(*this, std::move(run), bit(HoldPart::kLane))});
}

void SchedulerPolicy::releaseLane() {
    --laneHolders_;
    const size_t crypto = kindIndex(WorkKind::kCrypto);
    const int64_t used = now_ - laneSince_;
    const auto holder = servers_.find(laneServer_);
    if (holder != servers_.end()) {
        holder->second.finish[crypto] += used;
    }
    // The lane's time is where the turn last given started, so a server
    // that comes starts level with the least served; but servers that come
    // without end (names cost nothing, and idle ones are forgotten) would
    // each start there, and one that used the lane before would wait for
    // ever. The lane's time therefore also follows the time served, shared
    // among those with crypto work, lagging it by at most two of the
    // longest turns (the turns of runs between slices do not move the
    // lane's time, so within a crowd's round it lags by up to a turn more):
    // a crowd's rounds leave it as it was, and a server owed less than the
    // newcomers gets its turn after that many of theirs.
    const auto sharing = static_cast<int64_t>(turns_[crypto].size() + laneWaiters_.size()) + 1;
    laneSharedTime_ = std::max(laneSharedTime_, virtualTime_[crypto]) + used / sharing;
    longestLaneTurn_ = std::max(longestLaneTurn_, used);
    virtualTime_[crypto] = std::max(virtualTime_[crypto], laneSharedTime_ - 2 * longestLaneTurn_);
    // A run under way goes on at once when its turn has come; a waiting
    // request is admitted by whoever asks next.
    if (const std::optional<LaneTurn> next = nextOnLane(false, memoryReserve());
        next && next->waiter) {
        giveLane(*next->waiter);
    }
}

void SchedulerPolicy::askLane(const Hold& run) {
    laneWaiters_.push_back(Waiter{run.holder()});
}

void SchedulerPolicy::giveIdleLane(LaneTime now) {
    now_ = now;
    if (laneHolders_ != 0) {
        return;
    }
    if (const std::optional<LaneTurn> next = nextOnLane(true, MemoryReserve{});
        next && next->waiter) {
        giveLane(*next->waiter);
    }
}

void SchedulerPolicy::atPrompt(Hold& run, LaneTime now) {
    now_ = now;
    if (run.holder().kind != WorkKind::kCrypto || run.holds(HoldPart::kAtPrompt)) {
        return;
    }
    // Another server's crypto request may run while this one waits; the
    // server's own wait. The wait is not charged.
    ++servers_[run.holder().server].atUser;
    run.join(Hold(*this, run.holder(), bit(HoldPart::kAtPrompt)));
    run.split(HoldPart::kLane).reset();
}

bool SchedulerPolicy::backFromPrompt(Hold& run, LaneTime now) {
    // Back from the prompt, the run takes its turn like any other: it never
    // works beside the lane's holder.
    return askLaneAgain(run, HoldPart::kAtPrompt, now);
}

bool SchedulerPolicy::yieldLane(Hold& run, LaneTime now) {
    // Charged with the slice, the run takes its turn again: a server that
    // used less goes first, and this one goes on at once when none does.
    return askLaneAgain(run, HoldPart::kLane, now);
}

bool SchedulerPolicy::askLaneAgain(Hold& run, HoldPart leaving, LaneTime now) {
    now_ = now;
    if (!run.holds(leaving)) {
        return false;
    }
    run.split(leaving).reset();
    askLane(run);
    return true;
}

void SchedulerPolicy::leaveLaneWait(uint64_t run) {
    std::erase_if(laneWaiters_, [run](const Waiter& waiter) { return waiter.run.run == run; });
}
