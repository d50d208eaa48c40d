#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/filesys.h"

namespace {

LockFileError openFailure(const std::string& lockPath) {
    const int error = errno;
    return LockFileError("cannot open lock file \"" + lockPath + "\": " + std::strerror(error),
                         lockPath, error);
}

}  // namespace

ExclusiveFileLock::ExclusiveFileLock(const std::string& lockPath)
    : fd_(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (!fd_.valid()) {
        throw openFailure(lockPath);
    }
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        const int error = errno;
        if (error != EINTR) {
            throw LockFileError("cannot lock \"" + lockPath + "\": " + std::strerror(error),
                                lockPath, error);
        }
    }
}

ExclusiveFileLock::ExclusiveFileLock(const std::string& lockPath, std::chrono::milliseconds timeout,
                                     mode_t mode)
    : fd_(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode)) {
    if (!fd_.valid()) {
        throw openFailure(lockPath);
    }
    ::fchmod(fd_.get(), mode);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            throw LockFileError("cannot lock \"" + lockPath + "\": " + std::strerror(error),
                                lockPath, error);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("\"" + lockPath + "\" stayed locked for too long");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ExclusiveFileLock::keepAcrossExec() const {
    ::fcntl(fd_.get(), F_SETFD, 0);
}

std::string lockFileFor(const std::string& dataPath) {
    return filesys::resolvedPath(dataPath) + ".lock";
}
