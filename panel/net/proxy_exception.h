#pragma once

#include <cstdint>
#include <vector>

// At every start the panel makes sure that a browser behind a proxy reaches
// the local server directly: while the user's Internet settings enable a
// proxy, the local server's host name goes to the front of the exception
// list, in "ProxyOverride" and in the binary "DefaultConnectionSettings".

inline constexpr const char* kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr const char* kConnectionsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// Reads, edits and writes the values, logging every outcome. Never throws.
void addLocalServerProxyBypass();

// The connection settings with the host name and ";" in front of their
// exception list, and its length raised by as many bytes. The proxy text's
// length (offset 12) and the list's (behind the proxy text) are checked
// against the value: a value too short for them throws std::out_of_range
// "invalid vector subscript".
std::vector<uint8_t> withLocalServerException(const std::vector<uint8_t>& settings);
