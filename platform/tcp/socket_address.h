#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>

namespace detector {

// One end of a TCP connection: family (AF_INET or AF_INET6), the address
// bytes as they travel on the wire (4 or 16 of them) and the port in host
// byte order.
struct SocketAddress {
    int family = AF_INET;
    std::array<uint8_t, 16> address{};
    uint16_t port = 0;

    // The address of a socket API structure; a family other than AF_INET and
    // AF_INET6, or a length too short for its family, gives port 0 and
    // family AF_UNSPEC.
    static SocketAddress fromSockaddr(const sockaddr* address, socklen_t length);
    static SocketAddress ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);

    size_t addressLength() const { return family == AF_INET6 ? 16 : 4; }
};

}  // namespace detector
