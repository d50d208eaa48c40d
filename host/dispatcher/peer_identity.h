#pragma once

#include <sys/types.h>

#include "platform/tcp/socket_address.h"

// Both ends of the TCP connection a request came on, as the server sees
// them: the peer (the browser) and the server's own address.
struct PeerConnection {
    detector::SocketAddress peer;
    detector::SocketAddress server;
};

// Whether the program at the far end of a connection runs as the host's user.
class PeerIdentity {
public:
    virtual ~PeerIdentity() = default;
    virtual bool isSameUserPeer(const PeerConnection& connection) = 0;
};

// The kernel's answer: the uid owning the peer's socket must equal the host's
// effective uid. No such socket, an unknown owner or a port 0 fail the test;
// a table that cannot be read throws detector::InternalError.
class SocketOwnerIdentity : public PeerIdentity {
public:
    SocketOwnerIdentity();
    explicit SocketOwnerIdentity(uid_t hostUid) : hostUid_(hostUid) {}
    bool isSameUserPeer(const PeerConnection& connection) override;

private:
    uid_t hostUid_;
};
