#include "tests/cards/vpcd_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace cards {
namespace {

enum : uint8_t { kPowerOff = 0x00, kPowerOn = 0x01, kReset = 0x02, kGetAtr = 0x04 };

// Longest message we accept: an extended APDU of 64 KiB and its header.
constexpr size_t kMaxMessage = 65536 + 16;
constexpr int kPollSliceMs = 200;

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

int connectOnce(uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return -1;
    }
    const int one = 1;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s.release();
}

// What waitReadable saw.
enum class Wait { kReadable, kStopped };

// Waits until fd has data or wakeFd is signalled.
Wait waitReadable(int fd, int wakeFd) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, kPollSliceMs);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        if (fds[1].revents != 0) {
            return Wait::kStopped;
        }
        if (fds[0].revents != 0) {
            return Wait::kReadable;
        }
    }
}

// Reads exactly size bytes. False when the peer closed or a stop was asked.
bool readExactly(int fd, int wakeFd, uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        if (waitReadable(fd, wakeFd) == Wait::kStopped) {
            return false;
        }
        const ssize_t n = ::recv(fd, out + done, size - done, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // vpcd writes the length and the payload separately; acknowledging at
        // once keeps its second write from waiting for a delayed ACK.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        done += static_cast<size_t>(n);
    }
    return true;
}

void sendMessage(int fd, const Bytes& payload) {
    if (payload.size() > 0xFFFF) {
        throw std::runtime_error("answer too long for vpcd");
    }
    Bytes frame;
    frame.reserve(payload.size() + 2);
    frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<uint8_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    size_t done = 0;
    while (done < frame.size()) {
        const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error(std::string("send to vpcd: ") + std::strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

VpcdClient::VpcdClient(VirtualCard& card, uint16_t port) : card_(card), port_(port) {}

VpcdClient::~VpcdClient() {
    remove();
}

void VpcdClient::insert(std::chrono::milliseconds timeout) {
    if (thread_.joinable()) {
        throw std::logic_error("the card is already inserted");
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int fd = -1;
    while ((fd = connectOnce(port_)) < 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("vpcd does not listen on 127.0.0.1:" + std::to_string(port_));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        ::close(fd);
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    }
    {
        std::lock_guard lock(errorMutex_);
        lastError_.clear();
    }
    connected_ = true;
    thread_ = std::thread([this, fd] { run(fd); });
}

void VpcdClient::remove() {
    if (!thread_.joinable()) {
        return;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(wakeFd_);
    wakeFd_ = -1;
}

std::string VpcdClient::lastError() const {
    std::lock_guard lock(errorMutex_);
    return lastError_;
}

void VpcdClient::setError(const std::string& text) {
    std::lock_guard lock(errorMutex_);
    lastError_ = text;
}

void VpcdClient::run(int fd) {
    Socket socket(fd);
    try {
        for (;;) {
            uint8_t header[2];
            if (!readExactly(socket.get(), wakeFd_, header, sizeof header)) {
                break;
            }
            const size_t size = (static_cast<size_t>(header[0]) << 8) | header[1];
            if (size == 0 || size > kMaxMessage) {
                throw std::runtime_error("vpcd sent a message of " + std::to_string(size) +
                                         " bytes");
            }
            Bytes message(size);
            if (!readExactly(socket.get(), wakeFd_, message.data(), size)) {
                break;
            }
            if (!handleMessage(socket.get(), message)) {
                break;  // the card pulled itself out
            }
        }
    } catch (const std::exception& e) {
        setError(e.what());
    }
    connected_ = false;
}

bool VpcdClient::handleMessage(int socket, const Bytes& message) {
    if (message.size() == 1) {
        switch (message[0]) {
            case kPowerOff:
                card_.powerOff();
                break;
            case kPowerOn:
                card_.powerOn();
                break;
            case kReset:
                card_.reset();
                break;
            case kGetAtr:
                sendMessage(socket, card_.atr());
                break;
            default:
                break;  // unknown control messages get no answer
        }
        return true;
    }
    const auto answer = card_.transmit(message);
    if (!answer) {
        return false;
    }
    sendMessage(socket, *answer);
    return true;
}

}  // namespace cards
