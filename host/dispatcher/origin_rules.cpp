#include "host/dispatcher/origin_rules.h"

#include "common/message_catalog.h"
#include "host/dispatcher/host_reply.h"

std::string originOf(std::string_view text) {
    constexpr std::string_view kScheme = "https://";
    const size_t scheme = text.find(kScheme);
    if (scheme == std::string_view::npos) {
        return std::string(text);
    }
    const size_t slash = text.find('/', scheme + kScheme.size());
    if (slash == std::string_view::npos) {
        return std::string(text);
    }
    return std::string(text.substr(0, slash));
}

void checkOrigin(std::string_view origin) {
    if (origin == "null") {
        throw CommandIsForbidden(libraryMessages.formatText("QS-008003", "null"),
                                 status::kForbiddenOrigin);
    }
    for (const char* local : {"127.0.0.1", "localhost"}) {
        if (origin.find(local) != std::string_view::npos) {
            throw CommandIsForbidden(libraryMessages.formatText("QS-008004", local),
                                     status::kForbiddenOrigin);
        }
    }
}
