#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/tcp/socket_address.h"

// Both ends of the TCP connection a request came on, as the server sees
// them: the peer (the browser) and the server's own address, and the
// server's number for the connection, never given to another one while the
// process runs (0: none).
struct PeerConnection {
    detector::SocketAddress peer;
    detector::SocketAddress server;
    uint64_t number = 0;
};

// Whether the program at the far end of a connection runs as the host's user.
class PeerIdentity {
public:
    virtual ~PeerIdentity() = default;
    virtual bool isSameUserPeer(const PeerConnection& connection) = 0;
};

// The kernel's answer: the uid owning the peer's socket must equal the host's
// effective uid. No such socket, an unknown owner or a port 0 fail the test;
// a table that cannot be read throws detector::InternalError. A socket's
// owner never changes, so the answer for a numbered connection is asked
// once: the requests that follow on it skip the kernel's table.
class SocketOwnerIdentity : public PeerIdentity {
public:
    SocketOwnerIdentity();
    explicit SocketOwnerIdentity(uid_t hostUid) : hostUid_(hostUid) {}
    bool isSameUserPeer(const PeerConnection& connection) override;

private:
    uid_t hostUid_;
    std::mutex mutex_;
    std::unordered_map<uint64_t, bool> answers_;
};
