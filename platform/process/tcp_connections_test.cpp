#include "platform/process/tcp_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Two sockets as the kernel lists them: a listener on 127.0.0.1:1111 held by
// a master (pid 10) and its worker (pid 11), an established connection to
// port 443 (0x01BB) held by no visible process, a listener on all addresses,
// and a row in TIME-WAIT; the header and a broken line are skipped.
constexpr const char* kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:0457 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "500 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0F02000A:D431 0A00000A:01BB 01 00000000:00000000 02:000A7D3C 00000000  1000        0 "
    "600 2 0000000000000000 20 4 30 10 -1\n"
    "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "700 1 0000000000000000 100 0 0 10 0\n"
    "   3: 0100007F:0458 0100007F:9C40 06 00000000:00000000 03:00000F2A 00000000     0        0 "
    "0 3 0000000000000000\n"
    "   4: garbage\n";

TEST(TcpConnections, ParsesRowsWithStatesOwnersAndPortsInTableOrder) {
    const auto rows = detector::parseTcpTable(kTable, {{500, {10, 11}}, {700, {1}}});
    ASSERT_EQ(rows.size(), 5u);

    // Sorted by local address: 0.0.0.0 first, then 10.0.2.15, then loopback.
    EXPECT_EQ(rows[0].localAddress, 0u);
    EXPECT_EQ(detector::ipv4ToText(rows[0].localAddress), "");
    EXPECT_EQ(rows[0].localPort, 22u);
    EXPECT_EQ(rows[0].stateName, "LISTEN");
    EXPECT_EQ(rows[0].ownerPid, 1u);

    EXPECT_EQ(detector::ipv4ToText(rows[1].localAddress), "10.0.2.15");
    EXPECT_EQ(rows[1].remotePort, 443u);
    EXPECT_EQ(rows[1].state, 5u);
    EXPECT_EQ(rows[1].ownerPid, 0u);

    // One listening socket, one row per process that holds it.
    EXPECT_EQ(detector::ipv4ToText(rows[2].localAddress), "127.0.0.1");
    EXPECT_EQ(rows[2].localPort, 1111u);
    EXPECT_EQ(rows[2].remotePort, 0u);
    EXPECT_EQ(rows[2].ownerPid, 10u);
    EXPECT_EQ(rows[3].ownerPid, 11u);
    EXPECT_EQ(rows[3].localPort, 1111u);

    EXPECT_EQ(rows[4].localPort, 1112u);
    EXPECT_EQ(rows[4].stateName, "TIME-WAIT");
    EXPECT_EQ(rows[4].remotePort, 40000u);
}

TEST(TcpConnections, StateNames) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "UNKNOWN"},    {1, "CLOSED"},      {2, "LISTEN"},  {7, "FIN-WAIT-2"},
        {11, "TIME-WAIT"}, {12, "DELETE-TCB"}, {13, "UNKNOWN"}};
    for (const auto& [state, name] : cases) {
        EXPECT_EQ(detector::tcpStateName(state), name) << state;
    }
}

TEST(TcpConnections, FindsTheListenerOfThisProcessAndRefusesIdZero) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);

    const auto row = detector::findConnection(static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(detector::ipv4ToText(row.localAddress), "127.0.0.1");
    EXPECT_EQ(row.localPort, ntohs(address.sin_port));
    EXPECT_EQ(row.stateName, "LISTEN");
    ::close(server);

    EXPECT_THROW(detector::findConnection(0), detector::ConnectionNotFound);
    EXPECT_THROW(detector::findConnection(static_cast<uint32_t>(::getpid())),
                 detector::ConnectionNotFound);
    EXPECT_STREQ(detector::ConnectionNotFound().what(), "Соединение отсутствует");
}

}  // namespace
