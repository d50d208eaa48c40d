// The policy's prompt places: which prompt stands next, which waits, and
// which is refused.

#include <algorithm>
#include <utility>

#include "host/dispatcher/scheduler_policy.h"

namespace {

constexpr unsigned bit(HoldPart part) {
    return static_cast<unsigned>(part);
}

}  // namespace

void SchedulerPolicy::promptEnded(Hold& run) {
    run.split(HoldPart::kLanePrompt).reset();
    run.split(HoldPart::kPromptPlace).reset();
}

void SchedulerPolicy::leavePromptWait(uint64_t run) {
    std::erase_if(promptQueue_, [this, run](const Waiter& waiter) {
        if (waiter.run.run != run) {
            return false;
        }
        promptWaiters_ -= waiter.counted ? 1 : 0;
        if (const auto state = servers_.find(waiter.run.server); state != servers_.end()) {
            --state->second.prompts;
        }
        return true;
    });
}

namespace {

// Whether a goes before b for a prompt's place: the user's servers first,
// then those whose prompt has not stood before, then by their turns.
template <typename Waiter>
bool before(const Waiter& a, const Waiter& b) {
    if (a.users != b.users) {
        return a.users;
    }
    if (a.renewed != b.renewed) {
        return !a.renewed;
    }
    return a.start != b.start ? a.start < b.start : a.asked < b.asked;
}

}  // namespace

SchedulerPolicy::PromptPlace SchedulerPolicy::askPromptPlace(Hold& run, bool keepsLane) {
    if (stopping_) {
        return PromptPlace::kRefused;
    }
    // The run that keeps the lane has a place of its own: every other
    // server's signatures wait for its prompt, so it never waits for one.
    if (keepsLane && lanePrompts_ == 0) {
        ++lanePrompts_;
        run.join(Hold(*this, run.holder(), bit(HoldPart::kLanePrompt)));
        return PromptPlace::kGranted;
    }
    ServerState& state = servers_[run.holder().server];
    Waiter waiter{run.holder()};
    waiter.users = isUsers(waiter.run.server);
    waiter.renewed = state.promptFinish > 0;
    waiter.start = std::max(state.promptFinish, promptTime_);
    waiter.asked = ++promptsAsked_;
    // Prompts have a bound of their own: a desktop full of other servers'
    // windows does not hold a bank's password prompt back. The server's own
    // window is waited for.
    const bool ownWindow = state.windows > 0;
    if (!ownWindow && prompts_ < limits_.promptsAtOnce) {
        ++state.prompts;
        grantPromptPlace(waiter);
        run.join(Hold(*this, run.holder(), bit(HoldPart::kPromptPlace)));
        return PromptPlace::kGranted;
    }
    if (!ownWindow && !takeWaitingPlace(waiter)) {
        return PromptPlace::kRefused;
    }
    ++state.prompts;
    promptQueue_.push_back(std::move(waiter));
    return PromptPlace::kWaits;
}

void SchedulerPolicy::grantPromptPlace(Waiter& waiter) {
    ++prompts_;
    if (waiter.counted) {
        --promptWaiters_;
        waiter.counted = false;
    }
    promptTime_ = std::max(promptTime_, waiter.start + 1);
    if (const auto state = servers_.find(waiter.run.server); state != servers_.end()) {
        state->second.promptFinish = waiter.start + 1;
    }
}

bool SchedulerPolicy::takeWaitingPlace(Waiter& waiter) {
    if (promptWaiters_ >= limits_.promptsWaiting) {
        // Of the servers holding most prompts, its own with it, the one
        // last in line gives way: a server asking for its first place goes
        // before another's renewed one.
        const auto held = [this](const Waiter& other) {
            const auto state = servers_.find(other.run.server);
            return state != servers_.end() ? state->second.prompts : 0;
        };
        const size_t own = held(waiter) + 1;
        size_t most = own;
        for (const Waiter& other : promptQueue_) {
            most = other.counted ? std::max(most, held(other)) : most;
        }
        std::optional<size_t> last;
        for (size_t other = 0; other < promptQueue_.size(); ++other) {
            const Waiter& candidate = promptQueue_[other];
            if (candidate.counted && held(candidate) == most &&
                (!last || before(promptQueue_[*last], candidate))) {
                last = other;
            }
        }
        if (!last || (own == most && before(promptQueue_[*last], waiter))) {
            return false;
        }
        refusePromptWaiter(*last);
    }
    ++promptWaiters_;
    waiter.counted = true;
    return true;
}

void SchedulerPolicy::refusePromptWaiter(size_t position) {
    const Waiter refused = std::move(promptQueue_[position]);
    promptQueue_.erase(promptQueue_.begin() + static_cast<std::ptrdiff_t>(position));
    promptWaiters_ -= refused.counted ? 1 : 0;
    if (const auto state = servers_.find(refused.run.server); state != servers_.end()) {
        --state->second.prompts;
    }
    grants_.push_back(Grant{refused.run.run, HoldPart::kPromptPlace, Hold()});
}

void SchedulerPolicy::placePromptWaiters() {
    if (stopping_) {
        return;
    }
    // A prompt whose server's window has ended takes a place to wait, or is
    // refused when none can be had.
    for (size_t waiter = 0; waiter < promptQueue_.size();) {
        Waiter& candidate = promptQueue_[waiter];
        const auto state = servers_.find(candidate.run.server);
        const bool ownWindow = state != servers_.end() && state->second.windows > 0;
        if (candidate.counted || ownWindow || prompts_ < limits_.promptsAtOnce) {
            ++waiter;
            continue;
        }
        Waiter entering = std::move(candidate);
        promptQueue_.erase(promptQueue_.begin() + static_cast<std::ptrdiff_t>(waiter));
        if (state != servers_.end()) {
            --state->second.prompts;
        }
        const bool placed = takeWaitingPlace(entering);
        if (state != servers_.end() && placed) {
            ++state->second.prompts;
        }
        if (placed) {
            promptQueue_.push_back(std::move(entering));
        } else {
            grants_.push_back(Grant{entering.run.run, HoldPart::kPromptPlace, Hold()});
        }
        waiter = 0;
    }
    // The places that came free go to the first in line.
    while (prompts_ < limits_.promptsAtOnce) {
        std::optional<size_t> first;
        for (size_t waiter = 0; waiter < promptQueue_.size(); ++waiter) {
            const Waiter& candidate = promptQueue_[waiter];
            const auto state = servers_.find(candidate.run.server);
            if (state != servers_.end() && state->second.windows > 0) {
                continue;
            }
            if (!first || before(candidate, promptQueue_[*first])) {
                first = waiter;
            }
        }
        if (!first) {
            return;
        }
        Waiter placed = std::move(promptQueue_[*first]);
        promptQueue_.erase(promptQueue_.begin() + static_cast<std::ptrdiff_t>(*first));
        grantPromptPlace(placed);
        grants_.push_back(Grant{placed.run.run, HoldPart::kPromptPlace,
                                Hold(*this, placed.run, bit(HoldPart::kPromptPlace))});
    }
}
