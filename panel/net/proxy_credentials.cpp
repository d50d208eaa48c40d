#include "panel/net/proxy_credentials.h"

#include <nlohmann/json.hpp>

#include "common/error_log.h"
#include "common/settings/user_settings.h"
#include "common/text_utils.h"
#include "panel/net/secret_keyring.h"

namespace {

constexpr const char* kUserKey = "QS_PROXY_USER";

// The panel runs one transfer at a time, so the cache needs no lock.
struct Cache {
    std::string user;
    std::string password;
    bool loaded = false;
};

Cache& cache() {
    static Cache instance;
    return instance;
}

}  // namespace

ProxyCredentials::ProxyCredentials(bool noProxy) : noProxy_(noProxy) {
    Cache& shared = cache();
    if (noProxy_ || shared.loaded) {
        return;
    }
    shared.loaded = true;
    const nlohmann::json stored = getUserProperties(nlohmann::json::array({kUserKey}), true);
    if (!stored.is_array() || stored.empty() || !stored[0].is_string()) {
        return;
    }
    shared.user = stored[0].get<std::string>();
    if (!shared.user.empty()) {
        if (auto password = keyring::lookupProxyPassword(shared.user)) {
            shared.password.swap(*password);
            utils::wipe(*password);
        }
    }
}

std::string ProxyCredentials::user() const {
    return noProxy_ ? std::string() : cache().user;
}

std::string ProxyCredentials::password() const {
    return noProxy_ ? std::string() : cache().password;
}

bool ProxyCredentials::isIncomplete() const {
    return user().empty() || password().empty();
}

void ProxyCredentials::store(const std::string& user, const std::string& password, bool remember) {
    Cache& shared = cache();
    utils::wipe(shared.password);
    shared.user = user;
    shared.password = password;
    if (!remember) {
        return;
    }
    writeErrorLog("save credentials");
    setUserProperties(nlohmann::json::array({{{"key", kUserKey}, {"value", user}}}), true);
    if (user.empty() || password.empty()) {
        keyring::clearProxyPasswords();
    } else {
        keyring::storeProxyPassword(user, password);
    }
}

void ProxyCredentials::clear() {
    store({}, {}, true);
}

void ProxyCredentials::resetCacheForTests() {
    Cache& shared = cache();
    utils::wipe(shared.password);
    shared = Cache{};
}
