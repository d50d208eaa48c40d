#pragma once

#include "common/text_utils.h"
#include "panel/net/proxy_credentials.h"

// Empties the panel's proxy credentials cache: the next ProxyCredentials
// loads the store again.
inline void resetProxyCredentialsCache() {
    detail::ProxyCredentialsCache& cache = detail::proxyCredentialsCache();
    utils::wipe(cache.password);
    cache = detail::ProxyCredentialsCache{};
}
