#include "platform/tcp/tcp_socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/files/unique_fd.h"

namespace detector {

namespace {

// What a netlink lookup found out.
enum class DiagAnswer { kFound, kNotFound, kUnavailable };

bool sameEnd(const inet_diag_sockid& id, const SocketAddress& local, const SocketAddress& remote) {
    return ntohs(id.idiag_sport) == local.port && ntohs(id.idiag_dport) == remote.port &&
           std::memcmp(id.idiag_src, local.address.data(), local.addressLength()) == 0 &&
           std::memcmp(id.idiag_dst, remote.address.data(), remote.addressLength()) == 0;
}

// One exact lookup of the socket local -> remote. The kernel looks the pair
// up the way it routes an incoming packet, which can land on a listener of
// the same port: the answer counts only when it names a connected socket
// with exactly these two ends.
DiagAnswer askKernel(const SocketAddress& local, const SocketAddress& remote, uid_t& owner) {
    UniqueFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!sock.valid()) {
        return DiagAnswer::kUnavailable;
    }
    timeval timeout{2, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<uint8_t>(local.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = htons(local.port);
    message.request.id.idiag_dport = htons(remote.port);
    std::memcpy(message.request.id.idiag_src, local.address.data(), local.addressLength());
    std::memcpy(message.request.id.idiag_dst, remote.address.data(), remote.addressLength());
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        return DiagAnswer::kUnavailable;
    }

    alignas(nlmsghdr) char buffer[8192];
    const ssize_t received = ::recv(sock.get(), buffer, sizeof buffer, 0);
    if (received < 0) {
        return DiagAnswer::kUnavailable;
    }
    auto* header = reinterpret_cast<nlmsghdr*>(buffer);
    size_t remaining = static_cast<size_t>(received);
    for (; NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                return DiagAnswer::kUnavailable;
            }
            const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
            // ENOENT: no such socket. Anything else: diagnostics we cannot use.
            return error == ENOENT ? DiagAnswer::kNotFound : DiagAnswer::kUnavailable;
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            continue;
        }
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        if (found->idiag_state == TCP_LISTEN || !sameEnd(found->id, local, remote)) {
            return DiagAnswer::kNotFound;
        }
        owner = found->idiag_uid;
        return DiagAnswer::kFound;
    }
    return DiagAnswer::kUnavailable;
}

std::optional<uid_t> askProcTable(const SocketAddress& local, const SocketAddress& remote) {
    const char* path = local.family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp";
    std::ifstream in(path);
    if (!in) {
        throw InternalError();
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw InternalError();
    }
    return findOwnerInProcTable(text.c_str(), local, remote);
}

}  // namespace

const char* InternalError::what() const noexcept {
    return "Внутренняя ошибка";
}

SocketAddress SocketAddress::fromSockaddr(const sockaddr* address, socklen_t length) {
    SocketAddress result;
    if (address != nullptr && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
        std::memcpy(result.address.data(), &in4->sin_addr, 4);
        result.port = ntohs(in4->sin_port);
        return result;
    }
    if (address != nullptr && address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        result.family = AF_INET6;
        std::memcpy(result.address.data(), &in6->sin6_addr, 16);
        result.port = ntohs(in6->sin6_port);
        return result;
    }
    result.family = AF_UNSPEC;
    return result;
}

SocketAddress SocketAddress::ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    SocketAddress result;
    result.address[0] = a;
    result.address[1] = b;
    result.address[2] = c;
    result.address[3] = d;
    result.port = port;
    return result;
}

std::optional<uid_t> tcpSocketOwner(const SocketAddress& local, const SocketAddress& remote) {
    if (local.family != remote.family || (local.family != AF_INET && local.family != AF_INET6) ||
        local.port == 0 || remote.port == 0) {
        return std::nullopt;
    }
    uid_t owner = 0;
    switch (askKernel(local, remote, owner)) {
        case DiagAnswer::kFound:
            return owner;
        case DiagAnswer::kNotFound:
            return std::nullopt;
        case DiagAnswer::kUnavailable:
            break;
    }
    return askProcTable(local, remote);
}

}  // namespace detector
