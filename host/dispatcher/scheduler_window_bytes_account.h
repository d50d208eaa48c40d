#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "host/dispatcher/scheduler_hold.h"
#include "host/dispatcher/scheduler_limits.h"

class ScheduledRequest;

// The account of the bytes waiting at windows ("WindowBytes"): the bodies of
// window requests, from their submission until their window has ended or
// their client has left. A save's data waits in its body, in the server's
// temporary file, until the user chose where it goes, for as long as the
// user takes: so the bodies of all servers together are bounded, and one
// server's to a quarter of that. A request beyond either is refused as it
// comes; a server holding none is never refused for its own share, and a
// request when nobody holds any never, so that a save as large as the
// server's body limit always finds its place once the desktop is free.
class WindowBytesAccount final : public HoldAccount {
public:
    explicit WindowBytesAccount(const SchedulerLimits& limits)
        : limit_(limits.windowBytes), perServer_(limits.windowBytes / 4) {}
    WindowBytesAccount(const WindowBytesAccount&) = delete;
    WindowBytesAccount& operator=(const WindowBytesAccount&) = delete;

    // Whether the server may keep that many bytes more at windows.
    bool fits(const std::string& server, size_t bytes) const;

    // A window request was queued: it holds holder.atWindow while it waits,
    // and then in its run's hold.
    void wait(const ScheduledRequest* request, const HoldFor& holder);
    // It is admitted: what it held while it waited, for its run's hold
    // (empty for a request that holds nothing here).
    Hold admit(const ScheduledRequest* request);
    // An admission that got no thread waits again with what it held.
    void waitAgain(const ScheduledRequest* request, Hold held);
    // It leaves without a run (withdrawn, pushed out, refused at a stop):
    // what it held is given back.
    void leave(const ScheduledRequest* request);

    size_t held() const { return held_; }
    size_t heldBy(const std::string& server) const;

    void giveBack(HoldPart part, const HoldFor& holder) noexcept override;

private:
    const size_t limit_;
    const size_t perServer_;
    size_t held_ = 0;
    // Only servers that hold some: an entry goes with its last byte.
    std::map<std::string, size_t> servers_;
    // Last: a hold of a waiting request gives back while the counts live.
    std::map<const ScheduledRequest*, Hold> waiting_;
};
