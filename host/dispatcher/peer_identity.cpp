#include "host/dispatcher/peer_identity.h"

#include <unistd.h>

#include "platform/tcp/tcp_socket_owner.h"

SocketOwnerIdentity::SocketOwnerIdentity() : hostUid_(::geteuid()) {}

namespace {

// Closed connections are never asked about again; past this many answers
// they are all forgotten at once.
constexpr size_t kMaxRememberedConnections = 4096;

}  // namespace

bool SocketOwnerIdentity::isSameUserPeer(const PeerConnection& connection) {
    if (connection.number != 0) {
        std::lock_guard hold(mutex_);
        const auto known = answers_.find(connection.number);
        if (known != answers_.end()) {
            return known->second;
        }
    }
    // The peer's socket has the peer's address as its own end.
    const auto owner = detector::tcpSocketOwner(connection.peer, connection.server);
    const bool sameUser = owner.has_value() && *owner == hostUid_;
    if (connection.number != 0) {
        std::lock_guard hold(mutex_);
        if (answers_.size() >= kMaxRememberedConnections) {
            answers_.clear();
        }
        answers_.emplace(connection.number, sameUser);
    }
    return sameUser;
}
