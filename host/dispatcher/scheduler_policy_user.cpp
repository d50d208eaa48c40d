// The policy's crypto lane and prompt places: what a run under way lets go
// and asks for again while it runs.

#include <algorithm>
#include <utility>

#include "host/dispatcher/scheduler_policy.h"

namespace {

constexpr unsigned bit(HoldPart part) {
    return static_cast<unsigned>(part);
}

}  // namespace

LaneTime SchedulerPolicy::chargeOf(const ServerState& state) const {
    return std::max(state.laneCharge, laneFloor_);
}

std::optional<SchedulerPolicy::LaneTurn> SchedulerPolicy::nextOnLane(bool waitersOnly) const {
    std::optional<LaneTurn> next;
    const auto consider = [&next](const LaneTurn& turn) {
        // Of servers charged alike, the job that came first.
        if (!next || turn.charge < next->charge ||
            (turn.charge == next->charge && turn.arrival < next->arrival)) {
            next = turn;
        }
    };
    if (!waitersOnly) {
        const std::deque<std::string>& turns = turns_[kindIndex(WorkKind::kCrypto)];
        for (size_t turn = 0; turn < turns.size(); ++turn) {
            const ServerState& state = servers_.at(turns[turn]);
            // A server's crypto requests run one at a time, and wait while
            // its prompt stands: the one under way may hold what the next
            // would need (its provider's turn). Its window holds back only
            // its prompts.
            if (state.atUser > state.windows || state.cryptoRunning > 0) {
                continue;
            }
            const Job& first = state.waiting[kindIndex(WorkKind::kCrypto)].front();
            if (!fitsBeside(first)) {
                continue;
            }
            consider(LaneTurn{turn, std::nullopt, chargeOf(state), first.arrival});
        }
    }
    for (size_t waiter = 0; waiter < laneWaiters_.size(); ++waiter) {
        const HoldFor& run = laneWaiters_[waiter].run;
        const auto server = servers_.find(run.server);
        const LaneTime charge = server != servers_.end() ? chargeOf(server->second) : laneFloor_;
        consider(LaneTurn{0, waiter, charge, run.arrival});
    }
    return next;
}

std::optional<SchedulerPolicy::Admission> SchedulerPolicy::takeLaneTurn() {
    const std::optional<LaneTurn> next = nextOnLane(false);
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
    // The server starts at the charge of the one given the lane before it
    // at the least: time it did not want the lane is no credit.
    ServerState& state = servers_[server];
    laneFloor_ = std::max(laneFloor_, state.laneCharge);
    state.laneCharge = laneFloor_;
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
    const auto holder = servers_.find(laneServer_);
    if (holder != servers_.end()) {
        holder->second.laneCharge += now_ - laneSince_;
    }
    // A run under way goes on at once when its turn has come; a waiting
    // request is admitted by whoever asks next.
    if (const std::optional<LaneTurn> next = nextOnLane(false); next && next->waiter) {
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
    if (const std::optional<LaneTurn> next = nextOnLane(true); next && next->waiter) {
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
    now_ = now;
    if (!run.holds(HoldPart::kAtPrompt)) {
        return false;
    }
    // Back from the prompt, the run takes its turn like any other: it never
    // works beside the lane's holder.
    run.split(HoldPart::kAtPrompt).reset();
    askLane(run);
    return true;
}

void SchedulerPolicy::promptEnded(Hold& run) {
    run.split(HoldPart::kPromptPlace).reset();
}

bool SchedulerPolicy::yieldLane(Hold& run, LaneTime now) {
    now_ = now;
    if (!run.holds(HoldPart::kLane)) {
        return false;
    }
    // Charged with the slice, the run takes its turn again: a server that
    // used less goes first, and this one goes on at once when none does.
    run.split(HoldPart::kLane).reset();
    askLane(run);
    return true;
}

void SchedulerPolicy::leaveLaneWait(uint64_t run) {
    std::erase_if(laneWaiters_, [run](const Waiter& waiter) { return waiter.run.run == run; });
}

void SchedulerPolicy::leavePromptWait(uint64_t run) {
    std::erase_if(promptQueue_, [this, run](const Waiter& waiter) {
        if (waiter.run.run != run) {
            return false;
        }
        promptWaiters_ -= waiter.counted ? 1 : 0;
        return true;
    });
}

SchedulerPolicy::PromptPlace SchedulerPolicy::askPromptPlace(Hold& run) {
    Waiter waiter{run.holder()};
    const std::optional<PromptPlace> place = placeOf(waiter);
    if (!place) {
        promptQueue_.push_back(std::move(waiter));
        return PromptPlace::kWaits;
    }
    if (*place == PromptPlace::kGranted) {
        run.join(Hold(*this, run.holder(), bit(HoldPart::kPromptPlace)));
    }
    return *place;
}

std::optional<SchedulerPolicy::PromptPlace> SchedulerPolicy::placeOf(Waiter& waiter) {
    if (stopping_) {
        return PromptPlace::kRefused;
    }
    const auto state = servers_.find(waiter.run.server);
    const bool ownWindow = state != servers_.end() && state->second.windows > 0;
    // Prompts have a bound of their own: a desktop full of other servers'
    // windows does not hold a bank's password prompt back.
    if (!ownWindow && prompts_ < limits_.promptsAtOnce) {
        ++prompts_;
        if (waiter.counted) {
            --promptWaiters_;
            waiter.counted = false;
        }
        return PromptPlace::kGranted;
    }
    // The server's own window is waited for; room on a full desktop only
    // while few others wait for it, each with its thread.
    if (!ownWindow && !waiter.counted) {
        if (promptWaiters_ >= limits_.promptsWaiting) {
            return PromptPlace::kRefused;
        }
        ++promptWaiters_;
        waiter.counted = true;
    }
    return std::nullopt;
}

void SchedulerPolicy::placePromptWaiters() {
    for (auto waiter = promptQueue_.begin(); waiter != promptQueue_.end();) {
        const std::optional<PromptPlace> place = placeOf(*waiter);
        if (!place) {
            ++waiter;
            continue;
        }
        Hold hold;
        if (*place == PromptPlace::kGranted) {
            hold = Hold(*this, waiter->run, bit(HoldPart::kPromptPlace));
        }
        grants_.push_back(Grant{waiter->run.run, HoldPart::kPromptPlace, std::move(hold)});
        waiter = promptQueue_.erase(waiter);
    }
}
