#pragma once

#include <sys/types.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/files/unique_fd.h"

// A lock file that could not be opened or locked: its path and the errno
// of the failure (a read-only folder cannot take the lock file, say).
class LockFileError : public std::runtime_error {
public:
    LockFileError(const std::string& message, std::string lockPath, int errorNumber)
        : std::runtime_error(message), lockPath_(std::move(lockPath)), errorNumber_(errorNumber) {}
    const std::string& lockPath() const noexcept { return lockPath_; }
    int errorNumber() const noexcept { return errorNumber_; }

private:
    std::string lockPath_;
    int errorNumber_;
};

// An exclusive flock on a lock file, held for the life of the object. Two
// processes that rewrite the same data file take the lock on the same lock
// file beside it, so their read-modify-write cycles never interleave. The
// lock file itself is created when missing and never removed (removing it
// would let a second writer lock a fresh file while the first still holds
// the old one).
class ExclusiveFileLock {
public:
    // Blocks until the lock is held; LockFileError naming the lock file when
    // it cannot be opened or locked.
    explicit ExclusiveFileLock(const std::string& lockPath);
    // Waits at most timeout; LockFileError when the lock file cannot be
    // opened or locked, std::runtime_error when the lock stays taken.
    // The lock file gets mode (not narrowed by the umask), so that other
    // users' processes can take a machine-wide lock too.
    ExclusiveFileLock(const std::string& lockPath, std::chrono::milliseconds timeout,
                      mode_t mode = 0600);
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
    ~ExclusiveFileLock() = default;  // closing the descriptor releases the lock

    // Called in a forked child before exec: the program inherits the lock, so
    // it stays taken until that program has exited too.
    void keepAcrossExec() const;

private:
    UniqueFd fd_;
};

// The lock file of a data file: "<file>.lock" beside the file itself, a
// symbolic link followed, so that writers through the link and through the
// real path take the same lock.
std::string lockFileFor(const std::string& dataPath);
