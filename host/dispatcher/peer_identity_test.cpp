#include "host/dispatcher/peer_identity.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing/loopback_connection.h"

namespace peer_identity_test {

namespace {

// A numbered connection's peer is looked up once: later requests on it get
// the same answer without the kernel, while an unnumbered one and another
// number are looked up each time.
TEST(SocketOwnerIdentity, AsksTheKernelOncePerNumberedConnection) {
    testsupport::LoopbackConnection connection;
    ASSERT_NO_FATAL_FAILURE(testsupport::openLoopbackConnection(connection));
    const auto& clientEnd = connection.clientEnd;
    const auto& serverEnd = connection.serverEnd;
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

}  // namespace peer_identity_test
