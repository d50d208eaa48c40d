/*
 * Connects the session layer to the crypto providers through one shared, stateless object. Its
 * calls either go to the provider they are given or build a new one; describe alone swallows
 * failures, so a session can be described with nothing selected.
 */
#include "signer/commands/crypto_provider_access.h"

#include "signer/keystore/masked_secret_cache.h"
#include "signer/provider/crypto_provider.h"
#include "signer/provider/multiclient.h"
#include "signer/records/provider_errors.h"

namespace {

class ProviderAccess : public CryptoProviderAccess {
public:
    std::shared_ptr<ICryptoProvider> create() override { return createCryptoProvider(); }

    // The source session's current key password, borrowed; the copy taken
    // here is wiped once the new provider holds it masked.
    std::shared_ptr<ICryptoProvider> createMulticlient(
        const std::shared_ptr<ICryptoProvider>& source) override {
        if (!source) {
            throw KeyStoreNotSelected();
        }
        std::u16string password = source->getKeyPassword();
        // Without the :: the name would find this member instead of the free function.
        auto provider = ::createMulticlient(password);
        wipeWideString(password);
        return provider;
    }

    void reset(ICryptoProvider& provider) override { provider.reset(); }

    KeyStoreInfo currentKeyStore(ICryptoProvider& provider) override {
        return provider.getKeyStoreInfo();
    }

    void describe(ICryptoProvider& provider, nlohmann::json& info,
                  const KeyStoreAudience& audience) override {
        // Built apart from info, so a failure half way adds nothing to it.
        nlohmann::json keyStore;
        try {
            keyStoreInfoToJson(keyStore, provider.getKeyStoreInfo(), audience);
        } catch (...) {
            return;
        }
        info["keystore"] = std::move(keyStore);
        try {
            // The right side is evaluated first, so a throwing getKeyInfo() leaves no null
            // "keyInfo" behind.
            info["keyInfo"] = provider.getKeyInfo();
        } catch (...) {
            // No key selected, or it has gone from the store.
        }
    }
};

}  // namespace

std::shared_ptr<CryptoProviderAccess> defaultCryptoProviderAccess() {
    static const auto access = std::make_shared<ProviderAccess>();
    return access;
}
