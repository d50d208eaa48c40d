#pragma once

#include <string>

// The user's proxy credentials for the panel's transfers: one process-wide
// cache, loaded once from the settings store (the user name,
// "QS_PROXY_USER") and the desktop keyring (the password). The password is
// never written to the settings store; without a keyring a remembered
// password lasts for the process.
class ProxyCredentials {
public:
    explicit ProxyCredentials(bool noProxy);

    // The cached texts; empty when the request uses no proxy.
    std::string user() const;
    std::string password() const;
    // True unless both cached texts are non-empty.
    bool isIncomplete() const;

    // Replaces the cache; with remember also the stored user name and the
    // keyring's password.
    void store(const std::string& user, const std::string& password, bool remember);
    // Forgets the cached and the stored credentials.
    void clear();

private:
    bool noProxy_;
};

namespace detail {
// The process-wide cache. The panel runs one transfer at a time, so it needs
// no lock.
struct ProxyCredentialsCache {
    std::string user;
    std::string password;
    bool loaded = false;
};
ProxyCredentialsCache& proxyCredentialsCache();
}  // namespace detail
