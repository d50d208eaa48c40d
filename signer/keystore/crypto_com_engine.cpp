#include "signer/keystore/crypto_com_engine.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "common/dynamic_library.h"
#include "signer/csp/ccom_library.h"
#include "signer/csp/crypto_com.h"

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

std::shared_ptr<CryptoComFileCrypto> cryptoComEngine() {
    return CryptoCom::instance();
}

bool isCryptoComAvailable() {
    // Asked on every digest of a file key, and a search is a stat per folder:
    // more than the hash of a small document costs. A library installed or
    // removed while the host runs is noticed within the interval.
    constexpr auto kRecheckInterval = std::chrono::seconds(1);
    static std::mutex mutex;
    static std::optional<std::chrono::steady_clock::time_point> checkedAt;
    static bool available = false;
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!checkedAt || now - *checkedAt >= kRecheckInterval) {
        available =
            ccom::findLibraryFile(DynamicLibrary::fileName("ccom"), ccom::librarySearchFolders())
                .has_value();
        checkedAt = now;
    }
    return available;
}
