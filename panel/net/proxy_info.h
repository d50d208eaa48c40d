#pragma once

#include <cstdint>
#include <string>

// The proxy to use for one server. All empty (port 0) means a direct
// connection.
struct ProxyInfo {
    std::string proxy;          // host name or address, without the port
    int32_t port = 0;           // 0 when none was given
    std::string bypass;         // hosts that bypass the proxy, separated by ","
    std::string autoConfigUrl;  // a proxy script still to be evaluated

    bool operator==(const ProxyInfo&) const = default;
};
