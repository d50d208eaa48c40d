#include "host/dispatcher/origin_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/message_catalog.h"
#include "common/site.h"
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

bool isLocalHost(const std::string& host) {
    // "localhost." is the same name written fully qualified, and browsers
    // resolve it to this machine as well.
    const std::string_view name =
        host.ends_with('.') ? std::string_view(host).substr(0, host.size() - 1) : host;
    if (name == "localhost" || name.ends_with(".localhost")) {
        return true;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        const uint32_t address = ntohl(v4.s_addr);
        return (address >> 24) == 127 || address == 0;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) {
            return true;
        }
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            const uint8_t* bytes = v6.s6_addr;
            return bytes[12] == 127 || (bytes[12] | bytes[13] | bytes[14] | bytes[15]) == 0;
        }
    }
    return false;
}

void checkOrigin(std::string_view origin) {
    if (origin == "null") {
        throw CommandIsForbidden(libraryMessages.formatText("QS-008003", "null"),
                                 status::kForbiddenOrigin);
    }
    const std::string host = hostOfOrigin(origin);
    if (isLocalHost(host)) {
        throw CommandIsForbidden(libraryMessages.formatText("QS-008004", host),
                                 status::kForbiddenOrigin);
    }
}
