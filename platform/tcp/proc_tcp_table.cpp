#include <cstdio>
#include <cstring>
#include <string>

#include "platform/tcp/tcp_socket_owner.h"

namespace detector {

namespace {

constexpr unsigned kListenState = 0x0A;

// An address as the kernel prints it in /proc/net/tcp{,6}: every 32-bit word
// of the address as the machine stores it, in upper-case hex, then ":" and
// the port in four hex digits.
std::string procText(const SocketAddress& end) {
    std::string text;
    char word[9];
    for (size_t i = 0; i < end.addressLength(); i += 4) {
        uint32_t value = 0;
        std::memcpy(&value, end.address.data() + i, 4);
        std::snprintf(word, sizeof word, "%08X", value);
        text += word;
    }
    char port[6];
    std::snprintf(port, sizeof port, ":%04X", end.port);
    return text + port;
}

bool equalIgnoringCase(const char* a, const std::string& b) {
    return ::strcasecmp(a, b.c_str()) == 0;
}

}  // namespace

std::optional<uid_t> findOwnerInProcTable(const char* tableText, const SocketAddress& local,
                                          const SocketAddress& remote) {
    const std::string wantedLocal = procText(local);
    const std::string wantedRemote = procText(remote);
    const char* line = tableText;
    bool header = true;
    while (line != nullptr && *line != '\0') {
        const char* end = std::strchr(line, '\n');
        const std::string row = end != nullptr ? std::string(line, end) : std::string(line);
        line = end != nullptr ? end + 1 : nullptr;
        if (header) {
            header = false;
            continue;
        }
        char localText[64];
        char remoteText[64];
        unsigned state = 0;
        unsigned long uid = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid
        if (std::sscanf(row.c_str(), " %*[^:]: %63s %63s %x %*s %*s %*s %lu", localText, remoteText,
                        &state, &uid) != 4) {
            continue;
        }
        if (state != kListenState && equalIgnoringCase(localText, wantedLocal) &&
            equalIgnoringCase(remoteText, wantedRemote)) {
            return static_cast<uid_t>(uid);
        }
    }
    return std::nullopt;
}

}  // namespace detector
