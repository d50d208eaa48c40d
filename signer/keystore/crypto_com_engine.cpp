#include "signer/keystore/crypto_com_engine.h"

#include <optional>
#include <utility>

#include "signer/keystore/startup_registrations.h"

namespace {

// Asked on every signature with a file key (isCryptoComAvailable).
StartupRegistrations<CryptoComSource, 4>& sources() {
    static StartupRegistrations<CryptoComSource, 4> registered;
    return registered;
}

}  // namespace

void registerCryptoComSource(CryptoComSource source) {
    sources().add(std::move(source));
}

std::shared_ptr<CryptoComFileCrypto> cryptoComEngine() {
    const CryptoComSource* source = sources().latest();
    if (source == nullptr || !source->engine) {
        throw CryptoComLoadError();
    }
    return source->engine();
}

bool isCryptoComAvailable() {
    const CryptoComSource* source = sources().latest();
    return source != nullptr && source->isAvailable && source->isAvailable();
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
