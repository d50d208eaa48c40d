/*
 * Tests the report texts in two ways. Fixed rows and a temporary folder are compared with exact
 * strings, and the live process and socket tables are compared with what ps and ss print. Since
 * the system changes while the live tests run, they take two looks around the other program's or
 * the report's own and compare only entries found in both. Each live test also checks an entry it
 * knows must exist, its own process or its own listening socket, and requires a minimum number of
 * compared rows.
 */
#include "panel/diagnostics/report_files.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/filesys.h"
#include "platform/files/unique_fd.h"
#include "tests/support/test_support.h"

namespace report_files_test {

namespace {

using namespace diagnostics;

TEST(ProcessListText, FourLinesAndAnEmptyLinePerProcess) {
    // The second process has the first as its parent, and the predicate accepts only 4242, so a
    // mix-up of process and parent ID would show in the "Is current user" lines.
    const std::vector<detector::ProcessEntry> processes{{"nginx", 4242, 1}, {"bash", 7, 4242}};
    const std::string text = processListText(processes, [](uint32_t pid) { return pid == 4242; });
    EXPECT_EQ(text,
              "Name:            nginx\r\n"
              "ID:              4242\r\n"
              "Parent ID:       1\r\n"
              "Is current user: true\r\n"
              "\r\n"
              "Name:            bash\r\n"
              "ID:              7\r\n"
              "Parent ID:       4242\r\n"
              "Is current user: false\r\n"
              "\r\n");
    EXPECT_EQ(processListText({}, [](uint32_t) { return true; }), "");
}

TEST(TcpConnectionsText, FourLinesAndAnEmptyLinePerRow) {
    detector::TcpConnection listening;
    listening.ownerPid = 900;
    listening.state = 2;
    listening.stateName = "LISTEN";
    listening.localPort = 8443;
    detector::TcpConnection connected;
    connected.ownerPid = 0;
    connected.state = 5;
    connected.stateName = "ESTABLISHED";
    connected.localAddress = 0x0100007F;  // 127.0.0.1 as the table stores it
    connected.localPort = 50000;
    // The lowest byte is the first part of the address: C0, A8, 01, 0A give 192, 168, 1, 10.
    connected.remoteAddress = 0x0A01A8C0;  // 192.168.1.10
    connected.remotePort = 443;
    EXPECT_EQ(tcpConnectionsText({listening, connected}),
              "Local address:  0.0.0.0:8443\r\n"
              "Remote address: 0.0.0.0:0\r\n"
              "State:          LISTEN\r\n"
              "Process ID:     900\r\n"
              "\r\n"
              "Local address:  127.0.0.1:50000\r\n"
              "Remote address: 192.168.1.10:443\r\n"
              "State:          ESTABLISHED\r\n"
              "Process ID:     0\r\n"
              "\r\n");
}

// The blocks as (name, pid, parent) for the processes both views share.
std::map<uint32_t, std::pair<std::string, uint32_t>> processBlocks(const std::string& text) {
    std::map<uint32_t, std::pair<std::string, uint32_t>> blocks;
    std::istringstream in(text);
    std::string name, id, parent, user, empty;
    // Reads five lines per process, the empty one included; a block cut short ends the loop and is
    // not stored. getline removes only the "\n", so each line still ends with a CR.
    while (std::getline(in, name) && std::getline(in, id) && std::getline(in, parent) &&
           std::getline(in, user) && std::getline(in, empty)) {
        // Labels are 17 characters wide. For the name, 18 is taken off the length for the label
        // and the CR: "Name:            nginx\r" has 23 characters, which leaves 5. The numbers
        // need no such care, as stoul stops at the CR.
        blocks[std::stoul(id.substr(17))] = {name.substr(17, name.size() - 18),
                                             std::stoul(parent.substr(17))};
    }
    return blocks;
}

TEST(ReportFilesIntegration, ProcessRowsAgreeWithPs) {
    const std::string text =
        processListText(detector::processList(), detector::isProcessOfCurrentUser);
    const auto ours = processBlocks(text);
    ASSERT_TRUE(ours.count(static_cast<uint32_t>(::getpid())));
    // The three lines are searched as one piece, so the parent and the user flag must belong to
    // this very process and not to another block.
    EXPECT_NE(text.find("ID:              " + std::to_string(::getpid()) + "\r\nParent ID:       " +
                        std::to_string(::getppid()) + "\r\nIs current user: true\r\n"),
              std::string::npos);
    // The empty titles after "=" make ps leave out its heading row, so each line of output is a
    // process.
    const auto ps = testsupport::runCommand("ps -eo comm=,pid=,ppid=");
    ASSERT_EQ(ps.exitCode, 0);
    // Only processes that kept their name and parent while ps looked: one
    // that ran exec or lost its parent meanwhile shows other values.
    const auto after =
        processBlocks(processListText(detector::processList(), [](uint32_t) { return false; }));
    std::istringstream rows(ps.output);
    std::string line;
    int compared = 0;
    while (std::getline(rows, line)) {
        std::istringstream fields(line);
        // Splitting at blanks breaks up names that contain them, which does no harm: the IDs are
        // taken from the end and the name later from the unsplit line.
        std::vector<std::string> parts{std::istream_iterator<std::string>(fields), {}};
        ASSERT_GE(parts.size(), 3u) << line;
        // The command name may hold blanks: the last two fields are the ids.
        const uint32_t pid = std::stoul(parts[parts.size() - 2]);
        const uint32_t parent = std::stoul(parts.back());
        const auto found = ours.find(pid);
        const auto again = after.find(pid);
        // Parent 2 is kthreadd, the parent of the kernel's own threads. The pair comparison covers
        // name and parent together, so a change in either one skips the row.
        if (found == ours.end() || parent == 2 || again == after.end() ||
            again->second != found->second) {
            continue;  // started or ended between the two looks, or a kernel
                       // worker, which names itself after its current work
        }
        EXPECT_EQ(found->second.second, parent) << line;
        // ps shows at most 15 bytes of the name.
        const std::string shown = line.substr(0, std::min<size_t>(15, found->second.first.size()));
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(found->second.first.rfind(shown, 0), 0u) << line;
        ++compared;
    }
    // Guards against a loop that skipped every row and so passed without comparing anything.
    EXPECT_GT(compared, 1);
}

TEST(ReportFilesIntegration, TcpRowsAgreeWithSs) {
    // A listening socket of the test's own, so there is at least one row.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    // The port stays 0, which lets the system choose a free one; a fixed number could already be
    // in use.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    // getsockname reads this as the size of the buffer, so it must be set beforehand. The call
    // then writes the chosen port into address.
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));

    // Other programs open and close listeners meanwhile: only the sockets ss
    // lists both before and after the report must be in it.
    const auto listening = [] {
        // Asks for listening TCP sockets over IPv4 with numeric addresses and without a heading,
        // which keeps each row directly comparable with the report.
        const auto ss = testsupport::runCommand("ss -4 -ltnH");
        EXPECT_EQ(ss.exitCode, 0);
        std::istringstream rows(ss.output);
        std::set<std::string> locals;
        std::string line;
        while (std::getline(rows, line)) {
            std::istringstream fields(line);
            std::string state, receiveQueue, sendQueue, local;
            fields >> state >> receiveQueue >> sendQueue >> local;
            if (local.rfind("*:", 0) == 0) {
                local = "0.0.0.0" + local.substr(1);
            }
            if (local.find('%') == std::string::npos) {  // the table has no device column
                locals.insert(local);
            }
        }
        return locals;
    };
    const std::set<std::string> before = listening();
    const std::string text = tcpConnectionsText(detector::tcpConnections());
    const std::set<std::string> after = listening();
    // The test owns this socket, so here the process ID can be checked as well.
    EXPECT_NE(text.find("Local address:  127.0.0.1:" + port +
                        "\r\nRemote address: 0.0.0.0:0\r\nState:          LISTEN\r\n"
                        "Process ID:     " +
                        std::to_string(::getpid()) + "\r\n\r\n"),
              std::string::npos)
        << text;
    int compared = 0;
    for (const std::string& local : before) {
        if (after.count(local) == 0) {
            continue;
        }
        // The searched text stops before the process ID, since ss was not asked for owners.
        EXPECT_NE(text.find("Local address:  " + local +
                            "\r\nRemote address: 0.0.0.0:0\r\n"
                            "State:          LISTEN\r\n"),
                  std::string::npos)
            << local;
        ++compared;
    }
    // The test's own listener stays open through both looks, so at least one row must have been
    // compared.
    EXPECT_GE(compared, 1);
}

TEST(HostFolderListing, FilesThenEachFolderOneLevelDeep) {
    testsupport::TemporaryFolder host;
    // "b" is made before "a" so that the order of creation differs from the expected order.
    // "conf/deeper/x" lies two levels down and must not appear in the listing.
    for (const char* name : {"b", "a", "conf/nginx.conf", "conf/deeper/x"}) {
        std::filesystem::create_directories(
            std::filesystem::path(host.path() + "/" + name).parent_path());
        std::ofstream(host.path() + "/" + name) << "x";
    }
    // An empty folder has no file line that would show it, so it must appear as "tmp/".
    std::filesystem::create_directory(host.path() + "/tmp");
    EXPECT_EQ(hostFolderListing(host.path()), host.path() + "\na\nb\nconf/nginx.conf\ntmp/");
    EXPECT_THROW(hostFolderListing(host.path() + "/missing"), filesys::ReadFolderError);
}

}  // namespace

}  // namespace report_files_test
