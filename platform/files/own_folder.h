#pragma once

// The host folder's own working folders ("logs", "tmp", "conf", "backup")
// are written only where they really are. A link put at a folder's name, or
// at a file's name in it, would carry our logs, reports and settings to
// files outside the host folder, so neither is ever followed. The folders
// above the working folder (the host folder itself, as its user names it)
// are taken as they are.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace platform {

// Opens the folder, refusing a link at its own name: -1 with errno ELOOP
// (or ENOTDIR) then, as for any other failure.
inline int openOwnFolder(const char* folder) noexcept {
    return ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens the file at path (flags and mode as for open) where neither the
// folder holding it nor the file is a link: -1 with errno ELOOP for a link,
// or the reason of any other failure. A path without "/" is in the current
// folder. Only system calls and no allocation: safe inside a signal handler.
inline int openInOwnFolder(const char* path, int flags, mode_t mode) noexcept {
    const char* slash = std::strrchr(path, '/');
    char folder[PATH_MAX];
    const size_t length = slash == nullptr ? 0 : static_cast<size_t>(slash - path);
    if (length >= sizeof folder) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (slash == nullptr) {
        folder[0] = '.';
        folder[1] = '\0';
    } else {
        std::memcpy(folder, path, length);
        folder[length] = '\0';
        if (length == 0) {
            folder[0] = '/';
            folder[1] = '\0';
        }
    }
    const int folderFd = openOwnFolder(folder);
    if (folderFd < 0) {
        return -1;
    }
    const char* name = slash == nullptr ? path : slash + 1;
    const int fd = ::openat(folderFd, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    const int saved = errno;
    ::close(folderFd);
    errno = saved;
    return fd;
}

}  // namespace platform
