#include "signer/commands/crypto_provider_access.h"

#include <stdexcept>

namespace {

class NoCryptoProviderAccess : public CryptoProviderAccess {
public:
    std::shared_ptr<ICryptoProvider> create() override { return nullptr; }
    std::shared_ptr<ICryptoProvider> createMulticlient(
        const std::shared_ptr<ICryptoProvider>&) override {
        return nullptr;
    }
    void reset(ICryptoProvider&) override {}
    KeyStoreInfo currentKeyStore(ICryptoProvider&) override {
        throw std::logic_error("no crypto provider in this build");
    }
    void describe(ICryptoProvider&, nlohmann::json&) override {}
};

}  // namespace

std::shared_ptr<CryptoProviderAccess> defaultCryptoProviderAccess() {
    static const auto access = std::make_shared<NoCryptoProviderAccess>();
    return access;
}
