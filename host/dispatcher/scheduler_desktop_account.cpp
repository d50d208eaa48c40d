#include "host/dispatcher/scheduler_desktop_account.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "host/dispatcher/scheduler_plants.h"

namespace {

// Whether a goes before b for a prompt's place: the user's servers first,
// then in the order they asked. A prompt asked later never goes first,
// whether its server's prompt stood before or not: new names come without
// end, and going first they would keep a server that renews its prompt out
// for ever.
template <typename Waiter>
bool before(const Waiter& a, const Waiter& b) {
    if (a.users != b.users) {
        return a.users;
    }
    return a.asked < b.asked;
}

// Whether a keeps its place to wait before b when one of them must give
// way: a server asking for its first place goes before another's renewed
// one, so a crowd renewing its prompts never has a newcomer's refused.
template <typename Waiter>
bool keptBefore(const Waiter& a, const Waiter& b) {
    if (a.users != b.users) {
        return a.users;
    }
    if (a.renewed != b.renewed) {
        return !a.renewed;
    }
    return before(a, b);
}

}  // namespace

size_t DesktopAccount::onDesktop() const {
    return windows_ + lasting_ + prompts_ + lanePrompts_;
}

bool DesktopAccount::mayShowWindow() const {
    return onDesktop() < limits_.onDesktop;
}

bool DesktopAccount::hasWindow(const std::string& server) const {
    const auto found = servers_.find(server);
    return found != servers_.end() && found->second.windows > 0;
}

Hold DesktopAccount::takeWindow(const HoldFor& run) {
    ++windows_;
    ++servers_[run.server].windows;
    return Hold(*this, run, holdBit(HoldPart::kWindow));
}

LastingRoom DesktopAccount::leaveLasting(const std::string& server, Hold& into) {
    // A server at its own bound is told so first: its page can have its
    // window closed, while others' windows are beyond it.
    const auto found = servers_.find(server);
    if (into.holds(HoldPart::kLasting) ||
        (found != servers_.end() && found->second.lasting >= limits_.lastingPerServer)) {
        return LastingRoom::kServerFull;
    }
    // Lasting windows take half the desktop at most: the rest is for the
    // windows and prompts that wait for an answer.
    if (lasting_ >= std::max<size_t>(1, limits_.onDesktop / 2)) {
        return LastingRoom::kDesktopShareFull;
    }
    // Counted as its room is granted, not once it stands: sites that ask
    // at the same moment would each find the room free.
    if (!planted(SchedulerPlant::kLastingCountedAtItsStart)) {
        into.join(takeLasting(server));
    }
    return LastingRoom::kFree;
}

Hold DesktopAccount::keepLasting(const std::string& server, Hold& run) {
    Hold lasting = run.split(HoldPart::kLasting);
    return lasting ? std::move(lasting) : takeLasting(server);
}

Hold DesktopAccount::takeLasting(const std::string& server) {
    ++servers_[server].lasting;
    ++lasting_;
    return Hold(*this, HoldFor{0, server}, holdBit(HoldPart::kLasting));
}

DesktopAccount::PromptPlace DesktopAccount::askPromptPlace(Hold& run, bool keepsLane,
                                                           HoldGrants& told) {
    // The run that keeps the lane has a place of its own: every other
    // server's signatures wait for its prompt, so it never waits for one.
    if (keepsLane && lanePrompts_ == 0) {
        ++lanePrompts_;
        run.join(Hold(*this, run.holder(), holdBit(HoldPart::kLanePrompt)));
        return PromptPlace::kGranted;
    }
    OfServer& state = servers_[run.holder().server];
    Waiter waiter{run.holder()};
    waiter.users = users_.contains(waiter.run.server);
    waiter.renewed = state.prompted;
    waiter.asked = ++promptsAsked_;
    // Prompts have a bound of their own: a desktop full of other servers'
    // windows does not hold a bank's password prompt back. The server's own
    // window is waited for.
    const bool ownWindow = state.windows > 0;
    if (!ownWindow && prompts_ < limits_.promptsAtOnce) {
        run.join(grantPromptPlace(waiter));
        return PromptPlace::kGranted;
    }
    if (!ownWindow && !takeWaitingPlace(waiter, told)) {
        return PromptPlace::kRefused;
    }
    waiter.held.join(takePromptWait(waiter.run));
    promptQueue_.push_back(std::move(waiter));
    return PromptPlace::kWaits;
}

void DesktopAccount::promptEnded(Hold& run) {
    run.split(HoldPart::kLanePrompt).reset();
    run.split(HoldPart::kPromptPlace).reset();
}

void DesktopAccount::leavePromptWait(uint64_t run) {
    std::erase_if(promptQueue_, [run](const Waiter& waiter) { return waiter.run.run == run; });
}

Hold DesktopAccount::takePromptPlace(const HoldFor& run) {
    ++prompts_;
    if (const auto state = servers_.find(run.server); state != servers_.end()) {
        ++state->second.prompts;
    }
    return Hold(*this, run, holdBit(HoldPart::kPromptPlace));
}

Hold DesktopAccount::takePromptWait(const HoldFor& run) {
    if (const auto state = servers_.find(run.server); state != servers_.end()) {
        ++state->second.prompts;
    }
    return Hold(*this, run, holdBit(HoldPart::kPromptWaits));
}

Hold DesktopAccount::grantPromptPlace(Waiter& waiter) {
    waiter.held.reset();
    if (const auto state = servers_.find(waiter.run.server); state != servers_.end()) {
        state->second.prompted = true;
    }
    return takePromptPlace(waiter.run);
}

bool DesktopAccount::takeWaitingPlace(Waiter& waiter, HoldGrants& told) {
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
            most = other.counted() ? std::max(most, held(other)) : most;
        }
        std::optional<size_t> last;
        for (size_t other = 0; other < promptQueue_.size(); ++other) {
            const Waiter& candidate = promptQueue_[other];
            if (candidate.counted() && held(candidate) == most &&
                (!last || keptBefore(promptQueue_[*last], candidate))) {
                last = other;
            }
        }
        if (!last || (own == most && keptBefore(promptQueue_[*last], waiter))) {
            return false;
        }
        const Waiter refused = std::move(promptQueue_[*last]);
        promptQueue_.erase(promptQueue_.begin() + static_cast<std::ptrdiff_t>(*last));
        told.push_back(HoldGrant{refused.run.run, HoldPart::kPromptPlace, Hold()});
    }
    ++promptWaiters_;
    waiter.held.join(Hold(*this, waiter.run, holdBit(HoldPart::kPromptWaitPlace)));
    return true;
}

void DesktopAccount::placePromptWaiters(HoldGrants& told) {
    if (stopping_) {
        return;
    }
    // A prompt whose server's window has ended takes a place to wait, or is
    // refused when none can be had.
    for (size_t waiter = 0; waiter < promptQueue_.size();) {
        Waiter& candidate = promptQueue_[waiter];
        if (candidate.counted() || hasWindow(candidate.run.server) ||
            prompts_ < limits_.promptsAtOnce) {
            ++waiter;
            continue;
        }
        Waiter entering = std::move(candidate);
        promptQueue_.erase(promptQueue_.begin() + static_cast<std::ptrdiff_t>(waiter));
        // Weighed for a place to wait, it is not among its server's prompts.
        entering.held.split(HoldPart::kPromptWaits).reset();
        if (takeWaitingPlace(entering, told)) {
            entering.held.join(takePromptWait(entering.run));
            promptQueue_.push_back(std::move(entering));
        } else {
            told.push_back(HoldGrant{entering.run.run, HoldPart::kPromptPlace, Hold()});
        }
        waiter = 0;
    }
    // The places that came free go to the first in line.
    while (prompts_ < limits_.promptsAtOnce) {
        std::optional<size_t> first;
        for (size_t waiter = 0; waiter < promptQueue_.size(); ++waiter) {
            const Waiter& candidate = promptQueue_[waiter];
            if (hasWindow(candidate.run.server)) {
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
        Hold place = grantPromptPlace(placed);
        told.push_back(HoldGrant{placed.run.run, HoldPart::kPromptPlace, std::move(place)});
    }
}

void DesktopAccount::stop(HoldGrants& told) {
    stopping_ = true;
    for (const Waiter& waiter : promptQueue_) {
        told.push_back(HoldGrant{waiter.run.run, HoldPart::kPromptPlace, Hold()});
    }
    // Their holds give back what they waited with.
    promptQueue_.clear();
}

size_t DesktopAccount::windowsAtUser() const {
    size_t windows = 0;
    for (const auto& [server, state] : servers_) {
        windows += state.windows;
    }
    return windows;
}

void DesktopAccount::giveBack(HoldPart part, const HoldFor& holder) noexcept {
    const auto server = servers_.find(holder.server);
    switch (part) {
        case HoldPart::kWindow:
            --windows_;
            if (server != servers_.end()) {
                --server->second.windows;
            }
            return;
        case HoldPart::kPromptPlace:
            --prompts_;
            if (server != servers_.end()) {
                --server->second.prompts;
            }
            return;
        case HoldPart::kLanePrompt:
            --lanePrompts_;
            return;
        case HoldPart::kPromptWaits:
            if (server != servers_.end()) {
                --server->second.prompts;
            }
            return;
        case HoldPart::kPromptWaitPlace:
            --promptWaiters_;
            return;
        case HoldPart::kLasting:
            if (server != servers_.end()) {
                --server->second.lasting;
            }
            --lasting_;
            return;
        default:
            return;
    }
}

bool DesktopAccount::idle(const std::string& server) const {
    const auto found = servers_.find(server);
    return found == servers_.end() || (found->second.windows == 0 && found->second.lasting == 0);
}
