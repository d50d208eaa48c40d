#include "signer/keystore/crypto_com_engine.h"

#include <optional>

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
