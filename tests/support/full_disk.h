#pragma once

// A full disk for a test, without privileges: a child process enters mount
// and user namespaces of its own, mounts a tiny tmpfs there and fills it, so
// that every write below it fails with ENOSPC as on a real full disk, while
// files can still be created (as on a disk whose blocks, not inodes, ran out).

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace testsupport {

namespace fulldisk {

inline bool writeText(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// Becomes root of new user and mount namespaces (only the mount namespace
// when root already); asSelf keeps the caller's own ids in the new user
// namespace instead, so that a program it starts runs as the same user.
inline bool enterNamespaces(bool asSelf = false) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        return ::unshare(CLONE_NEWNS) == 0;
    }
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return false;
    }
    writeText("/proc/self/setgroups", "deny");
    const std::string uidInside = asSelf ? std::to_string(uid) : "0";
    const std::string gidInside = asSelf ? std::to_string(gid) : "0";
    return writeText("/proc/self/uid_map", uidInside + " " + std::to_string(uid) + " 1\n") &&
           writeText("/proc/self/gid_map", gidInside + " " + std::to_string(gid) + " 1\n");
}

// Fills the file system at folder until it has no block left.
inline bool fill(const std::string& folder) {
    const std::string path = folder + "/.filler";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
}

}  // namespace fulldisk

// In a child process about to start a program: folder (which exists) becomes
// a file system of its own of size bytes, seen by that program and what it
// starts, and by no other process. options as smallDiskOptions makes them,
// before the fork.
inline std::string smallDiskOptions(size_t bytes) {
    return "size=" + std::to_string(bytes) + ",mode=0700";
}
inline bool mountSmallDisk(const char* folder, const char* options) {
    return fulldisk::enterNamespaces(true) &&
           ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
}

// Whether this system lends the namespaces a small disk needs (tried in a
// child, which leaves nothing behind).
inline bool smallDiskPossible(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const std::string options = smallDiskOptions(64 * 1024);
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(mountSmallDisk(folder.c_str(), options.c_str()) ? 0 : 1);
    }
    if (child < 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The exit code a child gives when it could not make the full disk.
inline constexpr int kNoFullDisk = 77;

// Runs body in a child process with folder (made if missing) on a full file
// system; body's result becomes the child's exit code, which this returns.
// None when the system lends no such namespaces: the caller skips.
inline std::optional<int> runOnFullDisk(const std::filesystem::path& folder,
                                        const std::function<int()>& body) {
    std::filesystem::create_directories(folder);
    const pid_t child = ::fork();
    if (child == 0) {
        if (!fulldisk::enterNamespaces() ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") !=
                0 ||
            !fulldisk::fill(folder.string())) {
            ::_exit(kNoFullDisk);
        }
        ::_exit(body());
    }
    if (child < 0) {
        return std::nullopt;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == kNoFullDisk) {
        return WIFEXITED(status) ? std::nullopt : std::optional<int>(-1);
    }
    return WEXITSTATUS(status);
}

}  // namespace testsupport
