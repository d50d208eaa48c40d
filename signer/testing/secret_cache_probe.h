#pragma once

// What a key store's secret caches keep in memory, for the tests that check
// a PIN or key password is held only masked and is gone once forgotten.

#include <map>
#include <string>

#include "signer/keystore/key_store.h"
#include "signer/keystore/masked_secret_cache.h"

namespace testsupport {

class SecretCacheProbe {
public:
    using Entries = std::map<std::string, std::u16string>;

    // The masked PINs by store id.
    static const Entries& pinEntries(const KeyStore& store) { return store.pinCache_.entries_; }
    // The masked key passwords by alias.
    static const Entries& keyPasswordEntries(const KeyStore& store) {
        return store.keyPasswordCache_.entries_;
    }
};

}  // namespace testsupport
