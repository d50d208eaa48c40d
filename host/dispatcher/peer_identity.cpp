#include "host/dispatcher/peer_identity.h"

#include <unistd.h>

#include "platform/tcp/tcp_socket_owner.h"

SocketOwnerIdentity::SocketOwnerIdentity() : hostUid_(::geteuid()) {}

bool SocketOwnerIdentity::isSameUserPeer(const PeerConnection& connection) {
    // The peer's socket has the peer's address as its own end.
    const auto owner = detector::tcpSocketOwner(connection.peer, connection.server);
    return owner.has_value() && *owner == hostUid_;
}
