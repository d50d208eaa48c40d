#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>

#include "platform/files/unique_fd.h"

#include "platform/tcp/socket_address.h"

namespace detector {

// The TCP table could not be read. The text is the system's fixed one.
class InternalError : public std::exception {
public:
    const char* what() const noexcept override;
};

// The user id that owns the TCP socket whose own end is `local` and whose
// far end is `remote`: for a connection accepted by a server, pass the
// client's address as `local` and the server's as `remote` to learn who runs
// the client. Nothing when no such connected socket exists. Asks the kernel's
// socket diagnostics for exactly that socket and falls back to reading
// /proc/net/tcp (or tcp6) when netlink diagnostics are not available; throws
// InternalError when neither can be read.
std::optional<uid_t> tcpSocketOwner(const SocketAddress& local, const SocketAddress& remote);

// The lookup of tcpSocketOwner in /proc/net/tcp (or tcp6) alone: reading
// the file may wait for the file system. Throws InternalError when it cannot
// be read.
std::optional<uid_t> tcpSocketOwnerFromTable(const SocketAddress& local,
                                             const SocketAddress& remote);

// What the kernel's socket diagnostics said of a socket: its owner, that no
// such connected socket exists, or nothing (no diagnostics, no answer yet).
struct KernelOwnerAnswer {
    enum class Kind { kFound, kNotFound, kUnanswered };
    Kind kind = Kind::kUnanswered;
    uid_t owner = 0;
};

// A socket of the kernel's socket diagnostics kept open for lookups that
// never wait, so that a program's event loop may ask it. The kernel answers
// an exact lookup while it takes the request, inside the send, so the answer
// is already queued when the receive that does not wait looks for it; where
// it is not, the answer is kUnanswered and the caller reads the table
// elsewhere. One lookup at a time; safe to share between threads.
class SocketOwnerQuery {
public:
    SocketOwnerQuery();
    KernelOwnerAnswer ownerWithoutWaiting(const SocketAddress& local, const SocketAddress& remote);

private:
    std::mutex mutex_;
    UniqueFd socket_;
    uint32_t sequence_ = 0;
};

// The same lookup in the text of /proc/net/tcp or /proc/net/tcp6. A row in
// the LISTEN state never matches: only a connected socket is the client.
std::optional<uid_t> findOwnerInProcTable(const char* tableText, const SocketAddress& local,
                                          const SocketAddress& remote);

}  // namespace detector
