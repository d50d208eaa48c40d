/*
 * Settles how a lookup ended before cameBack_ is called, so the callback reads a final outcome;
 * run leaves that call to finished.
 */
#include "host/dispatcher/peer_lookup.h"

std::string peerLookupServer(uint64_t connectionNumber) {
    return "Peer of connection " + std::to_string(connectionNumber);
}

RunOutcome PeerLookup::run() noexcept {
    try {
        outcome_ = identity_.isSameUserPeer(connection_) ? Outcome::kSameUser : Outcome::kOtherUser;
    } catch (...) {
        // An exception leaving this noexcept method would terminate the process, so it is kept for
        // failure().
        failure_ = std::current_exception();
        outcome_ = Outcome::kFailed;
    }
    return std::nullopt;
}

void PeerLookup::refused() noexcept {
    outcome_ = Outcome::kRefused;
    cameBack_();
}

void PeerLookup::withdrawn() noexcept {
    outcome_ = Outcome::kWithdrawn;
    cameBack_();
}
