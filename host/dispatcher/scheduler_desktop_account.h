#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/lasting_room.h"
#include "host/dispatcher/scheduler_hold.h"
#include "host/dispatcher/scheduler_limits.h"
#include "host/dispatcher/scheduler_server_entries.h"
#include "host/dispatcher/scheduler_user_servers.h"

// The account of the desktop (16 dialog programs, "WindowsOnDesktop"): the
// windows running or standing (one per server), the lasting windows (half
// the desktop at most, one per server), the prompts standing
// ("PromptsAtOnce") with the run that keeps the lane's own place, and the
// prompts that wait for a place, in their order. What it tells a waiting
// prompt (its place, or its refusal) it hands to the caller's grants.
class DesktopAccount final : public HoldAccount, public ServerEntries {
public:
    DesktopAccount(const SchedulerLimits& limits, const UserServers& users)
        : limits_(limits), users_(users) {}
    DesktopAccount(const DesktopAccount&) = delete;
    DesktopAccount& operator=(const DesktopAccount&) = delete;

    // Whether one more window may run: the desktop has a place.
    bool mayShowWindow() const;
    // A window of the server runs or stands: its prompts wait for it.
    bool hasWindow(const std::string& server) const;
    Hold takeWindow(const HoldFor& run);

    // Whether a window that outlives its request may open for the server:
    // when it may, it is counted from now on, its part joined to into (a
    // run's hold, or an empty one that becomes the server's).
    LastingRoom leaveLasting(const std::string& server, Hold& into);
    // The run's lasting window stands: its part, split from the run's hold
    // (taken now when the run never asked for its room: it is counted all
    // the same).
    Hold keepLasting(const std::string& server, Hold& run);

    // A prompt asks for its place: granted (the place joins run), to wait
    // for a grant, or refused. When all places to wait are taken, one of a
    // server holding fewer prompts than the server holding most takes the
    // place of the last in line of those servers, who is refused. A prompt
    // that keeps the lane while it stands takes the lane's own place at once.
    // A prompt refused to make room is told in told.
    enum class PromptPlace { kGranted, kWaits, kRefused };
    PromptPlace askPromptPlace(Hold& run, bool keepsLane, HoldGrants& told);
    // The prompt ended: its place is given back.
    void promptEnded(Hold& run);
    void leavePromptWait(uint64_t run);
    // Prompts that wait take the places that came free in their order; a
    // prompt refused meanwhile is told so.
    void placePromptWaiters(HoldGrants& told);
    bool hasPromptWaiters() const { return !promptQueue_.empty(); }
    // Prompts that wait are refused, and none is placed from now on.
    void stop(HoldGrants& told);

    size_t windowsAtUser() const;
    size_t lasting() const { return lasting_; }
    size_t prompts() const { return prompts_; }
    size_t promptsWaiting() const { return promptWaiters_; }
    size_t lanePrompts() const { return lanePrompts_; }

    void giveBack(HoldPart part, const HoldFor& holder) noexcept override;
    bool idle(const std::string& server) const override;
    void forget(const std::string& server) override { servers_.erase(server); }

private:
    struct OfServer {
        // Its windows running or standing, and those that outlived them.
        size_t windows = 0;
        size_t lasting = 0;
        // Its prompts standing or waiting, and whether one of its prompts
        // was placed since it came.
        size_t prompts = 0;
        bool prompted = false;
    };
    // A prompt waiting for its place, and its order. What it holds of the
    // account (kPromptWaits, and kPromptWaitPlace once its server's window
    // has ended) is given back when it leaves the line, however it does.
    struct Waiter {
        HoldFor run;
        Hold held{};
        bool counted() const { return held.holds(HoldPart::kPromptWaitPlace); }
        bool users = false;
        bool renewed = false;
        // When it asked, counted with every prompt asked: its place in line.
        uint64_t asked = 0;
    };

    size_t onDesktop() const;
    // The waiter leaves its wait for a place of its own.
    Hold grantPromptPlace(Waiter& waiter);
    Hold takePromptPlace(const HoldFor& run);
    Hold takePromptWait(const HoldFor& run);
    Hold takeLasting(const std::string& server);
    // Takes a place to wait for waiter, giving the last in line of the
    // servers holding most its refusal; false when waiter is refused.
    bool takeWaitingPlace(Waiter& waiter, HoldGrants& told);

    const SchedulerLimits limits_;
    const UserServers& users_;
    std::map<std::string, OfServer> servers_;
    bool stopping_ = false;
    size_t windows_ = 0;
    size_t lasting_ = 0;
    size_t prompts_ = 0;
    size_t promptWaiters_ = 0;
    size_t lanePrompts_ = 0;
    uint64_t promptsAsked_ = 0;
    std::vector<Waiter> promptQueue_;
};
