#pragma once

#include <optional>
#include <string>

// Proxy passwords in the desktop's keyring (the Secret Service, through
// libsecret), one item per proxy user name. Every call answers "not there"
// or false when no keyring is reachable.
namespace keyring {

std::optional<std::string> lookupProxyPassword(const std::string& user);
bool storeProxyPassword(const std::string& user, const std::string& password);
void clearProxyPasswords();

}  // namespace keyring
