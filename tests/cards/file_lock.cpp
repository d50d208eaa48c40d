#include "tests/cards/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace cards {

ExclusiveFileLock::ExclusiveFileLock(const std::string& path, std::chrono::milliseconds timeout) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        throw std::runtime_error("cannot open the lock file " + path + ": " + std::strerror(errno));
    }
    // Other users' test runs must be able to take the lock as well.
    ::fchmod(fd_, 0666);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if ((error != EWOULDBLOCK && error != EINTR) ||
            std::chrono::steady_clock::now() >= deadline) {
            ::close(fd_);
            fd_ = -1;
            throw std::runtime_error("another card test process holds " + path +
                                     (error == EWOULDBLOCK
                                          ? std::string(" for too long")
                                          : ": " + std::string(std::strerror(error))));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ExclusiveFileLock::~ExclusiveFileLock() {
    if (fd_ >= 0) {
        ::close(fd_);  // releases the lock unless a child still holds it
    }
}

void ExclusiveFileLock::keepAcrossExec() const {
    ::fcntl(fd_, F_SETFD, 0);
}

}  // namespace cards
