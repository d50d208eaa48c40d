#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/tcp/socket_address.h"
#include "platform/tcp/tcp_socket_owner.h"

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
    // May wait (it may read the kernel's connection table from a file).
    virtual bool isSameUserPeer(const PeerConnection& connection) = 0;
    // Never waits, so that the server's event loop may ask: the answer when
    // it is known or comes at once, nothing when only isSameUserPeer can tell.
    virtual std::optional<bool> sameUserWithoutWaiting(const PeerConnection& connection) = 0;
};

// Where the owner of a peer's socket is learned: the kernel's socket
// diagnostics, which answer at once or not at all, and the connection table,
// whose file may keep its reader waiting.
class PeerOwners {
public:
    virtual ~PeerOwners() = default;
    virtual detector::KernelOwnerAnswer ownerWithoutWaiting(const PeerConnection& connection) = 0;
    // No such connected socket: nothing. Throws detector::InternalError when
    // the table cannot be read.
    virtual std::optional<uid_t> ownerFromTable(const PeerConnection& connection) = 0;
};

// This machine's kernel, through one diagnostics socket of the process.
class KernelPeerOwners : public PeerOwners {
public:
    detector::KernelOwnerAnswer ownerWithoutWaiting(const PeerConnection& connection) override;
    std::optional<uid_t> ownerFromTable(const PeerConnection& connection) override;

private:
    detector::SocketOwnerQuery query_;
};

// The kernel's answer: the uid owning the peer's socket must equal the host's
// effective uid. No such socket, an unknown owner or a port 0 fail the test;
// a table that cannot be read throws detector::InternalError. A socket's
// owner never changes, so the answer for a numbered connection is learned
// once: the requests that follow on it ask nobody.
class SocketOwnerIdentity : public PeerIdentity {
public:
    SocketOwnerIdentity();
    explicit SocketOwnerIdentity(uid_t hostUid, std::shared_ptr<PeerOwners> owners = nullptr);
    bool isSameUserPeer(const PeerConnection& connection) override;
    std::optional<bool> sameUserWithoutWaiting(const PeerConnection& connection) override;

private:
    std::optional<bool> remembered(const PeerConnection& connection);
    bool remember(const PeerConnection& connection, bool sameUser);

    uid_t hostUid_;
    std::shared_ptr<PeerOwners> owners_;
    std::mutex mutex_;
    std::unordered_map<uint64_t, bool> answers_;
};
