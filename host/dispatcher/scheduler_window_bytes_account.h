#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "host/dispatcher/scheduler_hold.h"
#include "host/dispatcher/scheduler_limits.h"

// The account of the bytes at windows ("WindowBytes"): the bodies of the
// window requests let in, from their run's start until their window has
// ended or their client has left. A save's data waits in its body, in the
// server's temporary file, until the user chose where it goes, for as long
// as the user takes: so what all windows keep is bounded.
//
// Two parts, by size. A request that carries at most the choosers' 64 KiB
// (kWindowParamsBytes) takes the reserve, one such body for each of the
// desktop's places: only a window on the desktop holds bytes here, so every
// chooser the desktop can show fits, whatever saves hold. Saves (and the
// certificate window, which carries more) share the rest, which they never
// take from the reserve. A request that does not fit waits its turn in the
// windows' order; one larger than what saves share would never fit and is
// refused as it comes.
class WindowBytesAccount final : public HoldAccount {
public:
    explicit WindowBytesAccount(const SchedulerLimits& limits);
    WindowBytesAccount(const WindowBytesAccount&) = delete;
    WindowBytesAccount& operator=(const WindowBytesAccount&) = delete;

    // A body the reserve holds: a chooser's, or a question's.
    static bool isSmall(size_t bytes);
    // Whether a request with that body is ever let in.
    bool mayEverFit(size_t bytes) const;
    // Whether it may be let in now; a save beside the bytes of the saves
    // ahead of it in the windows' order that wait for theirs.
    bool fits(size_t bytes, size_t savesAhead) const;
    // Whether a save would bring its server beyond half of what saves share
    // (which it may only while no other server's save waits).
    bool beyondHalf(const std::string& server, size_t bytes) const;

    // A window request is let in: its body counts from now until its part
    // is given back.
    Hold take(const HoldFor& holder);

    size_t held() const { return held_; }
    size_t heldBy(const std::string& server) const;
    size_t reserve() const { return reserve_; }
    size_t savesShare() const { return limit_ - reserve_; }

    void giveBack(HoldPart part, const HoldFor& holder) noexcept override;

private:
    const size_t limit_;
    const size_t reserve_;
    size_t held_ = 0;
    size_t savesHeld_ = 0;
    // Only servers that hold some: an entry goes with its last byte.
    std::map<std::string, size_t> servers_;
};
