#include "host/dispatcher/peer_identity.h"

#include <unistd.h>

namespace {

// Closed connections are never asked about again; past this many answers
// they are all forgotten at once.
constexpr size_t kMaxRememberedConnections = 4096;

}  // namespace

detector::KernelOwnerAnswer KernelPeerOwners::ownerWithoutWaiting(
    const PeerConnection& connection) {
    // The peer's socket has the peer's address as its own end.
    return query_.ownerWithoutWaiting(connection.peer, connection.server);
}

std::optional<uid_t> KernelPeerOwners::ownerFromTable(const PeerConnection& connection) {
    return detector::tcpSocketOwnerFromTable(connection.peer, connection.server);
}

SocketOwnerIdentity::SocketOwnerIdentity() : SocketOwnerIdentity(::geteuid()) {}

SocketOwnerIdentity::SocketOwnerIdentity(uid_t hostUid, std::shared_ptr<PeerOwners> owners)
    : hostUid_(hostUid),
      owners_(owners != nullptr ? std::move(owners) : std::make_shared<KernelPeerOwners>()) {}

std::optional<bool> SocketOwnerIdentity::remembered(const PeerConnection& connection) {
    if (connection.number == 0) {
        return std::nullopt;
    }
    std::lock_guard hold(mutex_);
    const auto known = answers_.find(connection.number);
    return known != answers_.end() ? std::optional<bool>(known->second) : std::nullopt;
}

bool SocketOwnerIdentity::remember(const PeerConnection& connection, bool sameUser) {
    if (connection.number != 0) {
        std::lock_guard hold(mutex_);
        if (answers_.size() >= kMaxRememberedConnections) {
            answers_.clear();
        }
        answers_.emplace(connection.number, sameUser);
    }
    return sameUser;
}

std::optional<bool> SocketOwnerIdentity::sameUserWithoutWaiting(const PeerConnection& connection) {
    if (const auto known = remembered(connection)) {
        return known;
    }
    using Kind = detector::KernelOwnerAnswer::Kind;
    const detector::KernelOwnerAnswer answer = owners_->ownerWithoutWaiting(connection);
    if (answer.kind == Kind::kUnanswered) {
        return std::nullopt;
    }
    return remember(connection, answer.kind == Kind::kFound && answer.owner == hostUid_);
}

bool SocketOwnerIdentity::isSameUserPeer(const PeerConnection& connection) {
    if (const auto known = sameUserWithoutWaiting(connection)) {
        return *known;
    }
    const auto owner = owners_->ownerFromTable(connection);
    return remember(connection, owner.has_value() && *owner == hostUid_);
}
