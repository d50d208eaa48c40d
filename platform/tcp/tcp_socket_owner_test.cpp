#include "platform/tcp/tcp_socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing/loopback_connection.h"

namespace detector {
namespace tcp_socket_owner_test {
namespace {

// Two rows of a real /proc/net/tcp: a listener on 127.0.0.1:8080 run by 0 and
// a client 127.0.0.1:40000 -> 127.0.0.1:8080 run by 1000; the server's end of
// that connection (uid 0) and a client of another user on the same port pair
// but another address (10.0.0.2, uid 33).
constexpr const char* kIpv4Table =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
    "0 1001 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        "
    "0 1002 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        "
    "0 1003 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0200000A:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000    33        "
    "0 1004 1 0000000000000000 20 4 30 10 -1\n";

TEST(ProcTcpTable, FindsTheOwnerOfExactlyTheGivenEnds) {
    const auto server = SocketAddress::ipv4(127, 0, 0, 1, 8080);
    EXPECT_EQ(findOwnerInProcTable(kIpv4Table, SocketAddress::ipv4(127, 0, 0, 1, 40000), server),
              std::optional<uid_t>(1000));
    EXPECT_EQ(findOwnerInProcTable(kIpv4Table, SocketAddress::ipv4(10, 0, 0, 2, 40000), server),
              std::optional<uid_t>(33));
    EXPECT_EQ(findOwnerInProcTable(kIpv4Table, server, SocketAddress::ipv4(127, 0, 0, 1, 40000)),
              std::optional<uid_t>(0));
    // No such connection; and a listener is never taken for a client.
    EXPECT_EQ(findOwnerInProcTable(kIpv4Table, SocketAddress::ipv4(127, 0, 0, 1, 40001), server),
              std::nullopt);
    EXPECT_EQ(findOwnerInProcTable(kIpv4Table, server, SocketAddress::ipv4(0, 0, 0, 0, 0)),
              std::nullopt);
    EXPECT_EQ(findOwnerInProcTable("", server, server), std::nullopt);
    EXPECT_EQ(findOwnerInProcTable("header\n   0: garbage\n", server, server), std::nullopt);
}

TEST(ProcTcpTable, ReadsIpv6Rows) {
    // ::1 is printed as four native 32-bit words.
    const char* table =
        "  sl  local_address                         remote_address                        st "
        "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:D431 00000000000000000000000001000000:0050 01 "
        "00000000:00000000 00:00000000 00000000  1234        0 77 1 0 20 4 30 10 -1\n";
    SocketAddress client;
    client.family = AF_INET6;
    client.address[15] = 1;
    client.port = 0xD431;
    SocketAddress server = client;
    server.port = 80;
    EXPECT_EQ(findOwnerInProcTable(table, client, server), std::optional<uid_t>(1234));
}

// A real loopback connection in this process: the kernel names our own uid
// for the client's end, and nothing for ends that do not exist.
TEST(TcpSocketOwner, NamesTheUidOfALiveLoopbackClient) {
    testsupport::LoopbackConnection connection;
    ASSERT_NO_FATAL_FAILURE(testsupport::openLoopbackConnection(connection));
    const auto& clientEnd = connection.clientEnd;
    const auto& serverEnd = connection.serverEnd;

    EXPECT_EQ(tcpSocketOwner(clientEnd, serverEnd), std::optional<uid_t>(::geteuid()));

    auto elsewhere = serverEnd;
    elsewhere.port = static_cast<uint16_t>(serverEnd.port == 65535 ? 1 : serverEnd.port + 1);
    EXPECT_EQ(tcpSocketOwner(clientEnd, elsewhere), std::nullopt);
    // The listener itself is not a client, though the kernel's lookup for an
    // incoming packet would find it.
    auto stranger = clientEnd;
    stranger.port = static_cast<uint16_t>(clientEnd.port == 65535 ? 1 : clientEnd.port + 1);
    EXPECT_EQ(tcpSocketOwner(serverEnd, stranger), std::nullopt);
    EXPECT_EQ(tcpSocketOwner(SocketAddress{}, serverEnd), std::nullopt);

    // Each road alone gives the same answers: the query that never waits,
    // its one socket kept for many lookups, and the table.
    SocketOwnerQuery query;
    using Kind = KernelOwnerAnswer::Kind;
    for (int round = 0; round < 3; ++round) {
        const KernelOwnerAnswer found = query.ownerWithoutWaiting(clientEnd, serverEnd);
        ASSERT_EQ(found.kind, Kind::kFound) << "round " << round;
        EXPECT_EQ(found.owner, ::geteuid());
        EXPECT_EQ(query.ownerWithoutWaiting(clientEnd, elsewhere).kind, Kind::kNotFound);
        EXPECT_EQ(query.ownerWithoutWaiting(serverEnd, stranger).kind, Kind::kNotFound);
    }
    EXPECT_EQ(query.ownerWithoutWaiting(SocketAddress{}, serverEnd).kind, Kind::kNotFound);
    EXPECT_EQ(tcpSocketOwnerFromTable(clientEnd, serverEnd), std::optional<uid_t>(::geteuid()));
    EXPECT_EQ(tcpSocketOwnerFromTable(clientEnd, elsewhere), std::nullopt);
    EXPECT_EQ(tcpSocketOwnerFromTable(SocketAddress{}, serverEnd), std::nullopt);
}

TEST(SocketAddress, ReadsBothFamiliesAndRefusesOthers) {
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(443);
    six.sin6_addr.s6_addr[15] = 1;
    const auto read = SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&six), sizeof six);
    EXPECT_EQ(read.family, AF_INET6);
    EXPECT_EQ(read.port, 443);
    EXPECT_EQ(read.address[15], 1);
    EXPECT_EQ(SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&six), 8).family, AF_UNSPEC);
    EXPECT_EQ(SocketAddress::fromSockaddr(nullptr, 0).family, AF_UNSPEC);
}

}  // namespace
}  // namespace tcp_socket_owner_test
}  // namespace detector
