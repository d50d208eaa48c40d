#pragma once

#include <stdexcept>
#include <string>

#include "common/unique_fd.h"

// An exclusive flock on a lock file, held for the life of the object. Two
// processes that rewrite the same data file take the lock on the same lock
// file beside it, so their read-modify-write cycles never interleave. The
// lock file itself is created when missing and never removed (removing it
// would let a second writer lock a fresh file while the first still holds
// the old one).
class ExclusiveFileLock {
public:
    // Blocks until the lock is held; std::runtime_error naming the lock file
    // when it cannot be opened or locked.
    explicit ExclusiveFileLock(const std::string& lockPath);
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
    ~ExclusiveFileLock() = default;  // closing the descriptor releases the lock

private:
    UniqueFd fd_;
};
