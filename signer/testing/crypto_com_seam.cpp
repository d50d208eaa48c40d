/*
 * Replaces the engine in the process-wide slot while holding that slot's mutex.
 */
#include "signer/testing/crypto_com_seam.h"

#include <mutex>
#include <utility>

void replaceCryptoComInstance(std::shared_ptr<CryptoCom> engine) {
    auto& slot = detail::cryptoComEngineSlot();
    const std::lock_guard lock(slot.mutex);
    slot.engine = std::move(engine);
}
