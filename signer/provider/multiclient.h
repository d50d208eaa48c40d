#pragma once

// The provider of a multiclient session: a CryptoProviderRU that hands a
// password borrowed from another session of the same site to every key it
// selects through setKey. The password is kept only XOR-masked and is wiped
// with the provider.

#include <memory>
#include <string>

#include "signer/provider/crypto_provider_ru.h"

class Multiclient : public CryptoProviderRU {
public:
    Multiclient(std::shared_ptr<KeyStoreSources> sources, const std::u16string& password);
    ~Multiclient() override;

    // The key is selected first; a password the store refuses leaves it
    // selected and the store's error passes.
    KeyInfo setKey(const std::string& alias) override;

private:
    std::u16string mask_;
    std::u16string maskedPassword_;
};

// A multiclient provider with the empty state of createCryptoProvider.
std::shared_ptr<ICryptoProvider> createMulticlient(const std::u16string& password);
std::shared_ptr<ICryptoProvider> createMulticlient(std::shared_ptr<KeyStoreSources> sources,
                                                   const std::u16string& password);
