#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/dispatcher/work_kind.h"

// The parts of what a run holds, each owned by one account. A part given
// back only lowers its account's counts: what comes free is decided once
// every part of the event is back (SchedulerPolicy::settle), so the order of
// the parts decides nothing.
enum class HoldPart : unsigned {
    // A general or file run's place among those that run at once.
    kPlace = 1U << 0,
    // The bytes it holds while it runs: given back by a window left standing.
    kRunBytes = 1U << 1,
    kLane = 1U << 2,
    // A crypto run waits for the user at a prompt: its server's other
    // crypto and window requests wait.
    kAtPrompt = 1U << 3,
    // Its server's crypto run under way: the server's next one waits for it.
    kCryptoRun = 1U << 4,
    // A window on the desktop: running, standing, or to be finished.
    kWindow = 1U << 5,
    // Its server's count of runs under way: a server with none is idle.
    kServer = 1U << 6,
    // A prompt standing on the desktop.
    kPromptPlace = 1U << 7,
    // The prompt of the run that keeps the lane while it stands: a place of
    // its own.
    kLanePrompt = 1U << 8,
    // Memory held before a request runs.
    kBytes = 1U << 9,
    // A window that outlived its request.
    kLasting = 1U << 10,
    // A prompt that waits for its place: its server's prompts count it.
    kPromptWaits = 1U << 11,
    // One of the places to wait for a prompt's place ("PromptsAtOnce"'s
    // waiting room), taken once its server's window has ended.
    kPromptWaitPlace = 1U << 12,
    // A window request's body, kept from its submission until its window
    // has ended or its client has left.
    kWindowBytes = 1U << 13,
    // The bytes the run that finishes an answered window holds: a save's
    // data decoded from its body.
    kFinishBytes = 1U << 14,
};

inline constexpr size_t kHoldParts = 15;

constexpr unsigned holdBit(HoldPart part) {
    return static_cast<unsigned>(part);
}

// Whom a hold is taken for: the same for every part of it.
struct HoldFor {
    uint64_t run = 0;
    std::string server;
    WorkKind kind = WorkKind::kGeneral;
    size_t bytes = 0;
    // When its request was queued: a run put back keeps its place.
    uint64_t arrival = 0;
    // What a window request keeps at its window: its body.
    size_t atWindow = 0;
    // When the turn it was taken at began, counted with every kind's turns
    // (KindOrder::begunOf).
    uint64_t begun = 0;
};

// What takes a part back: the account that gave it, which lowers its counts
// and does nothing else (no decision, no allocation).
class HoldAccount {
public:
    virtual void giveBack(HoldPart part, const HoldFor& holder) noexcept = 0;

protected:
    ~HoldAccount() = default;
};

// Counts taken for a run, each part given back exactly once to the account
// that gave it: when the hold is destroyed, or a part split off is. Moved,
// it is the new owner's.
class Hold {
public:
    Hold() = default;
    Hold(HoldAccount& account, HoldFor holder, unsigned parts) noexcept;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { reset(); }

    bool holds(HoldPart part) const noexcept;
    explicit operator bool() const noexcept { return parts_ != 0; }
    const HoldFor& holder() const noexcept { return holder_; }

    // Takes part out as a hold of its own: empty when it was not held.
    Hold split(HoldPart part) noexcept;
    // Takes in the parts of other, a hold for the same run.
    void join(Hold&& other) noexcept;
    // Gives back every part now, in HoldPart's order.
    void reset() noexcept;

private:
    std::array<HoldAccount*, kHoldParts> accounts_{};
    HoldFor holder_;
    unsigned parts_ = 0;
};

// What the lane or a prompt's place went to while its run waited: a hold to
// join the run's, or no hold (a prompt's place refused, or the lane and the
// places gone with a stop).
struct HoldGrant {
    uint64_t run = 0;
    HoldPart part = HoldPart::kLane;
    Hold hold;
};
using HoldGrants = std::vector<HoldGrant>;
