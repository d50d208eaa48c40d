#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tcp/tcp_socket_owner.h"  // detector::InternalError

// The machine's IPv4 TCP connections as the control panel sees them: the
// kernel's table (/proc/net/tcp) with the owning processes found through the
// socket inodes under /proc/<pid>/fd.
namespace detector {

// One row of the table.
struct TcpConnection {
    // The process that holds the socket; 0 when no visible process does (a
    // socket of another user, or one in TIME-WAIT that no process holds).
    uint32_t ownerPid = 0;
    // 1 CLOSED, 2 LISTEN, 3 SYN-SENT, 4 SYN-RECEIVED, 5 ESTABLISHED,
    // 6 FIN-WAIT-1, 7 FIN-WAIT-2, 8 CLOSE-WAIT, 9 CLOSING, 10 LAST-ACK,
    // 11 TIME-WAIT, 12 DELETE-TCB.
    uint32_t state = 0;
    std::string stateName;
    // The address as the table stores it: network byte order, so the first
    // octet is the lowest byte.
    uint32_t localAddress = 0;
    uint32_t localPort = 0;  // host byte order
    uint32_t remoteAddress = 0;
    uint32_t remotePort = 0;  // 0 for a listening socket
};

// No connection matched.
class ConnectionNotFound : public std::exception {
public:
    const char* what() const noexcept override;
};

// "CLOSED" … "DELETE-TCB" for 1 to 12, "UNKNOWN" otherwise.
std::string tcpStateName(uint32_t state);

// The rows of a /proc/net/tcp text, owners taken from socketOwners (inode →
// the processes holding it, ascending). A socket held by several processes
// (a listening socket inherited by workers) gives one row per holder. Rows
// are sorted by local address, local port, remote address, remote port and
// owner. Lines that do not parse are skipped.
struct SocketHolders {
    uint64_t inode = 0;
    std::vector<uint32_t> pids;
};
std::vector<TcpConnection> parseTcpTable(std::string_view tableText,
                                         const std::vector<SocketHolders>& holders);

// The table of this machine. InternalError when /proc/net/tcp cannot be read.
std::vector<TcpConnection> tcpConnections();

// The first row, in table order, that the process holds. ConnectionNotFound
// for pid 0 (without reading the table) and when none matches.
TcpConnection findConnection(uint32_t pid);

// "127.0.0.1" for the bytes 127, 0, 0, 1 in memory order; 0 gives "".
std::string ipv4ToText(uint32_t address);

}  // namespace detector
