#include "panel/net/proxy_credentials.h"

#include <nlohmann/json.hpp>

#include "common/error_log.h"
#include "common/settings/user_settings.h"
#include "common/text_utils.h"
#include "panel/net/secret_keyring.h"

namespace {

using detail::ProxyCredentialsCache;

constexpr const char* kUserKey = "QS_PROXY_USER";

ProxyCredentialsCache& cache() {
    return detail::proxyCredentialsCache();
}

}  // namespace

ProxyCredentialsCache& detail::proxyCredentialsCache() {
    static ProxyCredentialsCache instance;
    return instance;
}

ProxyCredentials::ProxyCredentials(bool noProxy) : noProxy_(noProxy) {
    ProxyCredentialsCache& shared = cache();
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
    ProxyCredentialsCache& shared = cache();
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
