#include "host/dispatcher/peer_identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/unique_fd.h"

namespace {

using detector::SocketAddress;

// A numbered connection's peer is looked up once: later requests on it get
// the same answer without the kernel, while an unnumbered one and another
// number are looked up each time.
TEST(SocketOwnerIdentity, AsksTheKernelOncePerNumberedConnection) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted.valid());
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    ASSERT_EQ(::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength), 0);
    const auto clientEnd =
        SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&peer), peerLength);
    const auto serverEnd =
        SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&address), sizeof address);
    auto nobody = clientEnd;
    nobody.port = static_cast<uint16_t>(clientEnd.port == 65535 ? 1 : clientEnd.port + 1);

    SocketOwnerIdentity identity;
    EXPECT_TRUE(identity.isSameUserPeer({clientEnd, serverEnd, 7}));
    EXPECT_TRUE(identity.isSameUserPeer({nobody, serverEnd, 7}));
    EXPECT_FALSE(identity.isSameUserPeer({nobody, serverEnd, 8}));
    EXPECT_FALSE(identity.isSameUserPeer({nobody, serverEnd, 8}));
    EXPECT_TRUE(identity.isSameUserPeer({clientEnd, serverEnd, 0}));
    EXPECT_FALSE(identity.isSameUserPeer({nobody, serverEnd, 0}));

    SocketOwnerIdentity otherUser(::geteuid() + 1);
    EXPECT_FALSE(otherUser.isSameUserPeer({clientEnd, serverEnd, 7}));
}

}  // namespace
