#pragma once

// Writing a whole buffer to a descriptor: write and send may take only part
// of it, or be interrupted by a signal before they take any.

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace platform {

// Where the bytes go. A socket's peer may have left: the write then fails
// with EPIPE instead of raising SIGPIPE, which would end the process.
enum class Sink { kFile, kSocket };

// Writes all size bytes, again after an interruption or a short write. False
// with errno set when a write fails; a write that takes nothing is a full
// device (ENOSPC). Only system calls: safe inside a signal handler.
inline bool writeAll(int fd, const void* data, std::size_t size, Sink sink = Sink::kFile) noexcept {
    const auto* rest = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t put =
            sink == Sink::kSocket ? ::send(fd, rest, size, MSG_NOSIGNAL) : ::write(fd, rest, size);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            if (put == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        rest += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace platform
