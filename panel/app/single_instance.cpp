#include "panel/app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/process/process_list.h"

namespace instance {
namespace {

constexpr const char* kLockName = "QSHControlPanel.lock";
constexpr const char* kSocketName = "QSHControlPanel.socket";
constexpr const char* kShow = "show ";
constexpr const char* kQuit = "quit ";
constexpr size_t kLongestMessage = 512;
constexpr int kReadWaitMs = 1000;

sockaddr_un socketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("the panel's socket path is too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

std::string runtimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        return runtime;
    }
    const char* temporary = std::getenv("TMPDIR");
    const std::string folder =
        std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") + "/quolt-" +
        std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error(systemError("cannot make " + folder));
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
        throw std::runtime_error(systemError("cannot read " + folder));
    }
    // Someone else's folder could hand this user a fake panel socket.
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 077) != 0) {
        throw std::runtime_error("refused: " + folder + " is not a private folder of this user");
    }
    return folder;
}

std::string encode(const Message& message) {
    return (message.request == Request::Show ? kShow : kQuit) + message.className + "\n";
}

std::optional<Message> decode(const std::string& line) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    for (const auto& [prefix, request] :
         {std::pair{kShow, Request::Show}, {kQuit, Request::Quit}}) {
        const size_t length = std::strlen(prefix);
        if (text.compare(0, length, prefix) == 0 && text.size() > length &&
            text.find('\n') == std::string::npos) {
            return Message{request, text.substr(length)};
        }
    }
    return std::nullopt;
}

InstanceLock::InstanceLock(UniqueFd lock, UniqueFd listener, std::string socketPath)
    : lock_(std::move(lock)), listener_(std::move(listener)), socketPath_(std::move(socketPath)) {}

InstanceLock::~InstanceLock() {
    // The socket goes first: a start that finds the lock free must not find
    // a socket that nobody listens on.
    ::unlink(socketPath_.c_str());
}

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::string& folder) {
    const std::string lockPath = folder + "/" + kLockName;
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) {
        throw std::runtime_error(systemError("cannot open " + lockPath));
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return nullptr;
        }
        throw std::runtime_error(systemError("cannot lock " + lockPath));
    }
    const std::string socketPath = folder + "/" + kSocketName;
    const sockaddr_un address = socketAddress(socketPath);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid()) {
        throw std::runtime_error(systemError("cannot make the panel's socket"));
    }
    // A socket file left by a panel that died is stale: the lock says so.
    ::unlink(socketPath.c_str());
    const mode_t oldMask = ::umask(077);
    const int bound =
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(oldMask);
    if (bound != 0 || ::listen(listener.get(), 4) != 0) {
        throw std::runtime_error(systemError("cannot listen on " + socketPath));
    }
    return std::unique_ptr<InstanceLock>(
        new InstanceLock(std::move(lock), std::move(listener), socketPath));
}

std::optional<Message> InstanceLock::receive() const {
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
        return std::nullopt;
    }
    ucred peer{};
    socklen_t peerSize = sizeof peer;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 ||
        peer.uid != ::getuid()) {
        return std::nullopt;
    }
    std::string line;
    char buffer[128];
    while (line.size() < kLongestMessage && line.find('\n') == std::string::npos) {
        pollfd ready{connection.get(), POLLIN, 0};
        if (::poll(&ready, 1, kReadWaitMs) <= 0) {
            break;
        }
        const ssize_t got = ::read(connection.get(), buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        line.append(buffer, static_cast<size_t>(got));
    }
    return decode(line);
}

bool send(const std::string& folder, const Message& message, bool sameProgramOnly) {
    const sockaddr_un address = socketAddress(folder + "/" + kSocketName);
    UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection.valid() ||
        ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
            0) {
        return false;
    }
    if (sameProgramOnly) {
        // The listener's credentials are those it had when it listened.
        ucred peer{};
        socklen_t peerSize = sizeof peer;
        if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 ||
            detector::processExecutable(static_cast<uint32_t>(peer.pid)) !=
                detector::processExecutable(static_cast<uint32_t>(::getpid()))) {
            return false;
        }
    }
    const std::string text = encode(message);
    return ::send(connection.get(), text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
}

}  // namespace instance
