#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "host/dispatcher/peer_identity.h"
#include "host/dispatcher/request_scheduler.h"

// The scheduler's server under which the lookups of one connection wait:
// they are counted per connection, whatever origins its requests name. Its
// capital letter keeps it apart from every serverOf, which is lower-case
// but for the panel's own origin and its look-alikes.
std::string peerLookupServer(uint64_t connectionNumber);

// A request whose peer the kernel did not name at once waits for the
// connection table, which is read on one of the scheduler's general threads,
// never on the server's event loop. It comes back (cameBack, on whichever
// thread ran, refused or withdrew the lookup) to be queued under its server
// or answered, as the outcome says. The identity remembers the answer for
// the connection, so its next requests ask nobody.
class PeerLookup : public ScheduledRequest {
public:
    enum class Outcome {
        kWaiting,
        kSameUser,
        kOtherUser,
        // The table could not be read: failure() says why.
        kFailed,
        // The connection has too many requests waiting for its peer already.
        kRefused,
        // Its client went while it waited.
        kWithdrawn,
    };

    PeerLookup(PeerIdentity& identity, PeerConnection connection, std::function<void()> cameBack)
        : identity_(identity), connection_(connection), cameBack_(std::move(cameBack)) {}

    RunOutcome run() noexcept override;
    void finished() noexcept override { cameBack_(); }
    void refused() noexcept override;
    void withdrawn() noexcept override;

    // Read once it came back.
    Outcome outcome() const { return outcome_; }
    const std::exception_ptr& failure() const { return failure_; }

    // Its client went while the table was read: the outcome serves nobody.
    // Said and read on the thread that submitted it.
    void callerWent() { callerGone_ = true; }
    bool callerGone() const { return callerGone_ || outcome_ == Outcome::kWithdrawn; }

private:
    PeerIdentity& identity_;
    const PeerConnection connection_;
    const std::function<void()> cameBack_;
    Outcome outcome_ = Outcome::kWaiting;
    std::exception_ptr failure_;
    bool callerGone_ = false;
};
