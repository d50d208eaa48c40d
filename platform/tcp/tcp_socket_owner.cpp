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

using Kind = KernelOwnerAnswer::Kind;

bool sameEnd(const inet_diag_sockid& id, const SocketAddress& local, const SocketAddress& remote) {
    return ntohs(id.idiag_sport) == local.port && ntohs(id.idiag_dport) == remote.port &&
           std::memcmp(id.idiag_src, local.address.data(), local.addressLength()) == 0 &&
           std::memcmp(id.idiag_dst, remote.address.data(), remote.addressLength()) == 0;
}

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// One exact lookup of the socket local -> remote.
DiagRequest diagRequest(const SocketAddress& local, const SocketAddress& remote,
                        uint32_t sequence) {
    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = static_cast<uint8_t>(local.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = htons(local.port);
    message.request.id.idiag_dport = htons(remote.port);
    std::memcpy(message.request.id.idiag_src, local.address.data(), local.addressLength());
    std::memcpy(message.request.id.idiag_dst, remote.address.data(), remote.addressLength());
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return message;
}

bool sendRequest(int sock, const DiagRequest& message, int flags) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    iovec part{const_cast<DiagRequest*>(&message), sizeof message};
    msghdr header{};
    header.msg_name = &kernel;
    header.msg_namelen = sizeof kernel;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    return ::sendmsg(sock, &header, flags) == static_cast<ssize_t>(sizeof message);
}

// The answer to the lookup numbered sequence in what one receive read;
// nothing when it holds none (an answer to an earlier lookup that came too
// late). The kernel looks the pair up the way it routes an incoming packet,
// which can land on a listener of the same port: the answer counts only when
// it names a connected socket with exactly these two ends.
std::optional<KernelOwnerAnswer> readAnswer(const char* buffer, size_t size,
                                            const SocketAddress& local, const SocketAddress& remote,
                                            uint32_t sequence) {
    const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
    size_t remaining = size;
    for (; NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_seq != sequence) {
            continue;
        }
        if (header->nlmsg_type == NLMSG_ERROR) {
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                return KernelOwnerAnswer{};
            }
            const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
            // ENOENT: no such socket. Anything else: diagnostics we cannot use.
            return KernelOwnerAnswer{error == ENOENT ? Kind::kNotFound : Kind::kUnanswered, 0};
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            continue;
        }
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        if (found->idiag_state == TCP_LISTEN || !sameEnd(found->id, local, remote)) {
            return KernelOwnerAnswer{Kind::kNotFound, 0};
        }
        return KernelOwnerAnswer{Kind::kFound, found->idiag_uid};
    }
    return std::nullopt;
}

UniqueFd openDiagnostics() {
    return UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
}

// A lookup on a socket of its own, waiting up to two seconds for the answer.
KernelOwnerAnswer askKernel(const SocketAddress& local, const SocketAddress& remote) {
    UniqueFd sock = openDiagnostics();
    if (!sock.valid()) {
        return {};
    }
    timeval timeout{2, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    constexpr uint32_t kSequence = 1;
    if (!sendRequest(sock.get(), diagRequest(local, remote, kSequence), 0)) {
        return {};
    }
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t received = ::recv(sock.get(), buffer, sizeof buffer, 0);
    if (received < 0) {
        return {};
    }
    return readAnswer(buffer, static_cast<size_t>(received), local, remote, kSequence)
        .value_or(KernelOwnerAnswer{});
}

bool isLookupPair(const SocketAddress& local, const SocketAddress& remote) {
    return local.family == remote.family && (local.family == AF_INET || local.family == AF_INET6) &&
           local.port != 0 && remote.port != 0;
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
    if (!isLookupPair(local, remote)) {
        return std::nullopt;
    }
    const KernelOwnerAnswer answer = askKernel(local, remote);
    switch (answer.kind) {
        case Kind::kFound:
            return answer.owner;
        case Kind::kNotFound:
            return std::nullopt;
        case Kind::kUnanswered:
            break;
    }
    return askProcTable(local, remote);
}

std::optional<uid_t> tcpSocketOwnerFromTable(const SocketAddress& local,
                                             const SocketAddress& remote) {
    if (!isLookupPair(local, remote)) {
        return std::nullopt;
    }
    return askProcTable(local, remote);
}

SocketOwnerQuery::SocketOwnerQuery() : socket_(openDiagnostics()) {
    // The first lookup of a family may make the kernel load its diagnostics
    // module, which waits for modprobe: done here, before anyone must not
    // wait.
    for (const int family : {AF_INET, AF_INET6}) {
        SocketAddress nowhere;
        nowhere.family = family;
        nowhere.port = 1;
        (void)ownerWithoutWaiting(nowhere, nowhere);
    }
}

KernelOwnerAnswer SocketOwnerQuery::ownerWithoutWaiting(const SocketAddress& local,
                                                        const SocketAddress& remote) {
    if (!isLookupPair(local, remote)) {
        return KernelOwnerAnswer{Kind::kNotFound, 0};
    }
    const std::lock_guard hold(mutex_);
    if (!socket_.valid()) {
        return {};
    }
    const uint32_t sequence = ++sequence_;
    if (!sendRequest(socket_.get(), diagRequest(local, remote, sequence), MSG_DONTWAIT)) {
        return {};
    }
    // Answers to earlier lookups that came too late are read and passed by.
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t received = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            return {};
        }
        const auto answer =
            readAnswer(buffer, static_cast<size_t>(received), local, remote, sequence);
        if (answer) {
            return *answer;
        }
    }
}

}  // namespace detector
