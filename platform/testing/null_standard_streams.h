#pragma once

// Spawn actions giving a helper process /dev/null for its standard streams.
// A helper that outlives a test killed at its time limit must not hold the
// test runner's output pipes: the runner waits for them to close.

#include <fcntl.h>
#include <spawn.h>

namespace testsupport {

class NullStandardStreams {
public:
    NullStandardStreams() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    }
    NullStandardStreams(const NullStandardStreams&) = delete;
    NullStandardStreams& operator=(const NullStandardStreams&) = delete;
    ~NullStandardStreams() { posix_spawn_file_actions_destroy(&actions_); }

    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

}  // namespace testsupport
