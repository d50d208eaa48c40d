#pragma once

#include <sys/types.h>

#include <exception>
#include <optional>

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

// The same lookup in the text of /proc/net/tcp or /proc/net/tcp6. A row in
// the LISTEN state never matches: only a connected socket is the client.
std::optional<uid_t> findOwnerInProcTable(const char* tableText, const SocketAddress& local,
                                          const SocketAddress& remote);

}  // namespace detector
