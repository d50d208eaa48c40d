#include "common/random.h"

#include <sys/random.h>

#include <cerrno>

#include "common/message_catalog.h"

namespace qs {

const char* GetRandomError::what() const noexcept {
    try {
        return baseMessages.text("QS-0014");
    } catch (...) {
        return "Error getting random data";
    }
}

void fillRandom(uint8_t* out, size_t count) {
    size_t done = 0;
    while (done < count) {
        // Large requests may be answered in parts, and a signal may cut one short.
        const ssize_t got = ::getrandom(out + done, count - done, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            throw GetRandomError();
        }
        done += static_cast<size_t>(got);
    }
}

Bytes getRandom(size_t count) {
    Bytes bytes(count);
    fillRandom(bytes.data(), count);
    return bytes;
}

}  // namespace qs
