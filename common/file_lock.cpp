#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

ExclusiveFileLock::ExclusiveFileLock(const std::string& lockPath)
    : fd_(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (!fd_.valid()) {
        throw std::runtime_error("cannot open lock file \"" + lockPath +
                                 "\": " + std::strerror(errno));
    }
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw std::runtime_error("cannot lock \"" + lockPath + "\": " + std::strerror(errno));
        }
    }
}
