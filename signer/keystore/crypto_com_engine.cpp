#include "signer/keystore/crypto_com_engine.h"

#include <mutex>
#include <optional>
#include <utility>

namespace {

struct SourceSlot {
    std::mutex mutex;
    CryptoComSource source;
};

SourceSlot& sourceSlot() {
    static SourceSlot slot;
    return slot;
}

CryptoComSource registeredSource() {
    auto& slot = sourceSlot();
    const std::lock_guard lock(slot.mutex);
    return slot.source;
}

}  // namespace

void registerCryptoComSource(CryptoComSource source) {
    auto& slot = sourceSlot();
    const std::lock_guard lock(slot.mutex);
    slot.source = std::move(source);
}

std::shared_ptr<CryptoComFileCrypto> cryptoComEngine() {
    const CryptoComSource source = registeredSource();
    if (!source.engine) {
        throw CryptoComLoadError();
    }
    return source.engine();
}

bool isCryptoComAvailable() {
    const CryptoComSource source = registeredSource();
    return source.isAvailable && source.isAvailable();
}

std::optional<ccom::KeyContainer> CryptoComFileCrypto::adoptKeyContainer(
    const ccom::KeyContainer& container) {
    try {
        if (!(getKeyContainer() != container)) {
            return std::nullopt;
        }
    } catch (const ccom::ctx::PseNotInitialized&) {
        // The library holds none yet.
    }
    initKeyContainer(container);
    return getKeyContainer();
}
