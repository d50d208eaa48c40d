#pragma once

// An exclusive flock(2) on a file, held from construction to destruction.
// Card tests of every build tree on the machine share the one PC/SC daemon
// socket and the vpcd ports; CTest's RESOURCE_LOCK only orders the tests of
// one ctest run, so test processes of other runs (another worktree, a second
// ctest) are kept out with this lock instead.

#include <chrono>
#include <string>

namespace cards {

class ExclusiveFileLock {
public:
    // Waits at most timeout for the lock; throws std::runtime_error when it
    // stays taken or the file cannot be opened.
    ExclusiveFileLock(const std::string& path, std::chrono::milliseconds timeout);
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
    ~ExclusiveFileLock();

    // Called in a forked child before exec: the program inherits the lock, so
    // it stays taken until that program has exited too.
    void keepAcrossExec() const;

private:
    int fd_ = -1;
};

}  // namespace cards
