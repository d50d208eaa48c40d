#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "signer/records/key_descriptions.h"

class ICryptoProvider;  // the session's crypto provider

// What the session layer itself does with crypto providers: make one for a
// new session, make the provider of a multiclient session, forget a
// provider's key and caches, and describe its selected key store and key.
// The provider's own commands reach it through the command factory.
class CryptoProviderAccess {
public:
    virtual ~CryptoProviderAccess() = default;

    // A fresh provider for a new session; empty when this build has none.
    virtual std::shared_ptr<ICryptoProvider> create() = 0;

    // A provider that applies the source's current key password to every key
    // it selects. The source may be empty.
    virtual std::shared_ptr<ICryptoProvider> createMulticlient(
        const std::shared_ptr<ICryptoProvider>& source) = 0;

    // Forgets the current key and empties the caches of the key stores.
    virtual void reset(ICryptoProvider& provider) = 0;

    // The provider's selected key store; throws when none is selected.
    virtual KeyStoreInfo currentKeyStore(ICryptoProvider& provider) = 0;

    // Adds "keystore" (described for the audience) and, when a key is
    // selected, "keyInfo" to info; adds nothing when no key store is
    // selected or it cannot be described. Never throws.
    virtual void describe(ICryptoProvider& provider, nlohmann::json& info,
                          const KeyStoreAudience& audience) = 0;
};

// The access of this build: every session gets its own crypto provider.
std::shared_ptr<CryptoProviderAccess> defaultCryptoProviderAccess();
