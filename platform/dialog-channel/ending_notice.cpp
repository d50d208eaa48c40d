#include "platform/dialog-channel/ending_notice.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace dialogs {

namespace {

// "<process id>:<descriptor>".
constexpr const char* kVariable = "QUOLT_ENDING_NOTICE";

}  // namespace

void openEndingNotice() {
    if (endingNotice() >= 0) {
        return;
    }
    // Never read: once written it stays readable for every window.
    const int notice = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (notice < 0) {
        return;  // windows then close only when the user closes them
    }
    const std::string value = std::to_string(::getpid()) + ":" + std::to_string(notice);
    ::setenv(kVariable, value.c_str(), 1);
}

void announceEnding() {
    const int notice = endingNotice();
    if (notice >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(notice, &one, sizeof one);
    }
}

int endingNotice() {
    const char* value = std::getenv(kVariable);
    if (value == nullptr) {
        return -1;
    }
    char* rest = nullptr;
    const long owner = std::strtol(value, &rest, 10);
    if (rest == value || *rest != ':' || owner != static_cast<long>(::getpid())) {
        return -1;
    }
    const char* number = rest + 1;
    const long notice = std::strtol(number, &rest, 10);
    if (rest == number || *rest != '\0' || notice < 0) {
        return -1;
    }
    return static_cast<int>(notice);
}

bool endingAnnounced() {
    const int notice = endingNotice();
    if (notice < 0) {
        return false;
    }
    pollfd entry{notice, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

}  // namespace dialogs
