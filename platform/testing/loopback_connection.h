#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/files/unique_fd.h"
#include "platform/tcp/socket_address.h"

namespace testsupport {

// A TCP connection of this process to itself on the loopback address, both
// ends open while it lives, with the ends as the server sees them.
struct LoopbackConnection {
    UniqueFd listener;
    UniqueFd client;
    UniqueFd accepted;
    detector::SocketAddress clientEnd;
    detector::SocketAddress serverEnd;
};

// Use as ASSERT_NO_FATAL_FAILURE(openLoopbackConnection(connection)).
inline void openLoopbackConnection(LoopbackConnection& connection) {
    connection.listener = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto* any = reinterpret_cast<sockaddr*>(&address);
    ASSERT_EQ(::bind(connection.listener.get(), any, sizeof address), 0);
    ASSERT_EQ(::listen(connection.listener.get(), 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(connection.listener.get(), any, &length), 0);
    connection.client = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(connection.client.get(), any, sizeof address), 0);
    connection.accepted = UniqueFd(::accept(connection.listener.get(), nullptr, nullptr));
    ASSERT_TRUE(connection.accepted.valid());

    sockaddr_storage peer{};
    sockaddr_storage local{};
    socklen_t peerLength = sizeof peer;
    socklen_t localLength = sizeof local;
    ASSERT_EQ(
        ::getpeername(connection.accepted.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength),
        0);
    ASSERT_EQ(
        ::getsockname(connection.accepted.get(), reinterpret_cast<sockaddr*>(&local), &localLength),
        0);
    connection.clientEnd =
        detector::SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&peer), peerLength);
    connection.serverEnd =
        detector::SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&local), localLength);
}

}  // namespace testsupport
