#include "platform/process/tcp_connections.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>

namespace detector {
namespace {

// The kernel's state numbers (include/net/tcp_states.h) mapped to the table
// numbers the panel speaks of.
uint32_t tableState(unsigned linuxState) {
    switch (linuxState) {
        case 0x01:
            return 5;  // ESTABLISHED
        case 0x02:
            return 3;  // SYN_SENT
        case 0x03:
            return 4;  // SYN_RECV
        case 0x04:
            return 6;  // FIN_WAIT1
        case 0x05:
            return 7;  // FIN_WAIT2
        case 0x06:
            return 11;  // TIME_WAIT
        case 0x07:
            return 1;  // CLOSE
        case 0x08:
            return 8;  // CLOSE_WAIT
        case 0x09:
            return 10;  // LAST_ACK
        case 0x0A:
            return 2;  // LISTEN
        case 0x0B:
            return 9;  // CLOSING
        case 0x0C:
            return 4;  // NEW_SYN_RECV: a connection being accepted
        default:
            return 0;
    }
}

constexpr uint32_t kListenState = 2;

uint32_t hostOrder(uint32_t stored) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&stored);
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           bytes[3];
}

bool allDigits(const char* text) {
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

// inode → the processes whose descriptors name "socket:[inode]"; processes of
// other users cannot be looked into and are left out.
std::vector<SocketHolders> socketHolders() {
    std::map<uint64_t, std::vector<uint32_t>> holders;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) {
        return {};
    }
    while (const dirent* process = ::readdir(proc.get())) {
        if (!allDigits(process->d_name)) {
            continue;
        }
        const uint32_t pid = static_cast<uint32_t>(std::strtoul(process->d_name, nullptr, 10));
        const std::string fdFolder = std::string("/proc/") + process->d_name + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(fdFolder.c_str()), ::closedir);
        if (!fds) {
            continue;
        }
        while (const dirent* fd = ::readdir(fds.get())) {
            if (!allDigits(fd->d_name)) {
                continue;
            }
            std::array<char, 64> target{};
            const std::string link = fdFolder + "/" + fd->d_name;
            const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
            unsigned long long inode = 0;
            if (length > 0 && std::sscanf(target.data(), "socket:[%llu]", &inode) == 1) {
                auto& pids = holders[inode];
                if (std::find(pids.begin(), pids.end(), pid) == pids.end()) {
                    pids.push_back(pid);
                }
            }
        }
    }
    std::vector<SocketHolders> list;
    for (auto& [inode, pids] : holders) {
        std::sort(pids.begin(), pids.end());
        list.push_back({inode, std::move(pids)});
    }
    return list;
}

}  // namespace

const char* ConnectionNotFound::what() const noexcept {
    return "Соединение отсутствует";
}

std::string tcpStateName(uint32_t state) {
    static constexpr std::array<const char*, 12> names{
        "CLOSED",     "LISTEN",     "SYN-SENT", "SYN-RECEIVED", "ESTABLISHED", "FIN-WAIT-1",
        "FIN-WAIT-2", "CLOSE-WAIT", "CLOSING",  "LAST-ACK",     "TIME-WAIT",   "DELETE-TCB"};
    if (state < 1 || state > names.size()) {
        return "UNKNOWN";
    }
    return names[state - 1];
}

std::vector<TcpConnection> parseTcpTable(std::string_view tableText,
                                         const std::vector<SocketHolders>& holders) {
    std::map<uint64_t, const std::vector<uint32_t>*> byInode;
    for (const SocketHolders& entry : holders) {
        byInode[entry.inode] = &entry.pids;
    }
    std::vector<TcpConnection> rows;
    std::istringstream lines{std::string(tableText)};
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
        unsigned long long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(), " %*[^:]: %8x:%4x %8x:%4x %2x %*s %*s %*s %*s %*s %llu",
                        &localAddress, &localPort, &remoteAddress, &remotePort, &state,
                        &inode) != 6) {
            continue;
        }
        TcpConnection row;
        row.state = tableState(state);
        row.stateName = tcpStateName(row.state);
        row.localAddress = localAddress;
        row.localPort = localPort;
        row.remoteAddress = remoteAddress;
        row.remotePort = row.state == kListenState ? 0 : remotePort;
        const auto found = inode != 0 ? byInode.find(inode) : byInode.end();
        if (found == byInode.end()) {
            rows.push_back(row);
            continue;
        }
        for (const uint32_t pid : *found->second) {
            row.ownerPid = pid;
            rows.push_back(row);
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const TcpConnection& a, const TcpConnection& b) {
        return std::make_tuple(hostOrder(a.localAddress), a.localPort, hostOrder(a.remoteAddress),
                               a.remotePort, a.ownerPid) <
               std::make_tuple(hostOrder(b.localAddress), b.localPort, hostOrder(b.remoteAddress),
                               b.remotePort, b.ownerPid);
    });
    return rows;
}

std::vector<TcpConnection> tcpConnections() {
    std::ifstream in("/proc/net/tcp");
    if (!in) {
        throw InternalError();
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        throw InternalError();
    }
    return parseTcpTable(text, socketHolders());
}

TcpConnection findConnection(uint32_t pid) {
    if (pid == 0) {
        throw ConnectionNotFound();
    }
    for (const TcpConnection& row : tcpConnections()) {
        if (row.ownerPid == pid) {
            return row;
        }
    }
    throw ConnectionNotFound();
}

std::string ipv4ToText(uint32_t address) {
    if (address == 0) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
           std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

}  // namespace detector
