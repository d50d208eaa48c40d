#include "signer/provider/multiclient.h"

#include "common/trace.h"
#include "signer/keystore/masked_secret_cache.h"
#include "signer/provider/key_store_sources.h"

Multiclient::Multiclient(std::shared_ptr<KeyStoreSources> sources, const std::u16string& password)
    : CryptoProviderRU(std::move(sources)),
      mask_(makeCacheMask()),
      maskedPassword_(maskWideString(password, mask_)) {}

Multiclient::~Multiclient() {
    wipeWideString(maskedPassword_);
    wipeWideString(mask_);
}

KeyInfo Multiclient::setKey(const std::string& alias) {
    TraceScope trace("Multiclient::setKey");
    KeyInfo info = CryptoProviderRU::setKey(alias);
    std::u16string password = maskWideString(maskedPassword_, mask_);
    try {
        CryptoProviderRU::setKeyPassword(password);
    } catch (...) {
        wipeWideString(password);
        throw;
    }
    wipeWideString(password);
    return info;
}

std::shared_ptr<ICryptoProvider> createMulticlient(std::shared_ptr<KeyStoreSources> sources,
                                                   const std::u16string& password) {
    return std::make_shared<Multiclient>(std::move(sources), password);
}

std::shared_ptr<ICryptoProvider> createMulticlient(const std::u16string& password) {
    return createMulticlient(machineKeyStoreSources(), password);
}
