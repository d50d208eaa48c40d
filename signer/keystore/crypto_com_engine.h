#pragma once

// What the file stores need of the Crypto-COM engine: its key container and
// the operations beyond the file-crypto interface.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "signer/keystore/ccom_key_container.h"
#include "signer/keystore/file_crypto.h"
#include "signer/records/provider_errors.h"

class RandomInputSource;

namespace ccom {

namespace ctx {

// No key container is loaded in the library ("CP-007001").
class PseNotInitialized : public ProviderCatalogError {
public:
    PseNotInitialized() noexcept : ProviderCatalogError("CP-007001") {}
};

}  // namespace ctx
}  // namespace ccom

class CryptoComFileCrypto : public AbstractFileCrypto {
public:
    // The library type recognised at load, and the same as stores report
    // it ("ccom33_40_41" as "ccom33").
    virtual std::string cryptoType() = 0;
    virtual std::string storeCryptoType() = 0;
    virtual bool isInitializationInProcess() = 0;
    virtual ccom::KeyContainer getKeyContainer() = 0;
    virtual void initKeyContainer(const ccom::KeyContainer& container) = 0;
    virtual ccom::KeyContainer generateNewKeyContainer(
        const std::shared_ptr<RandomInputSource>& source) = 0;
    // The held key encoded anew under the new password.
    virtual Bytes changeKeyPassword(std::u16string_view newPassword) = 0;

    // Loads container unless the library holds that one already. The
    // library's container after loading (its random part moves on, so the
    // caller writes it back); nothing when it was held already.
    std::optional<ccom::KeyContainer> adoptKeyContainer(const ccom::KeyContainer& container);
};

// The process-wide Crypto-COM engine; CryptoComLoadError while the library
// cannot be loaded.
std::shared_ptr<CryptoComFileCrypto> cryptoComEngine();

// Whether the Crypto-COM library can be loaded. Callers that fall back to
// the software engines without it ask this first, so the fallback does not
// cost an exception on every signature. The answer may be up to a second old.
bool isCryptoComAvailable();

// Where the two above come from: the Crypto-COM family (csp/), above the key
// stores, registers them at start-up. Until it has, there is no library.
struct CryptoComSource {
    std::function<std::shared_ptr<CryptoComFileCrypto>()> engine;
    std::function<bool()> isAvailable;
};
void registerCryptoComSource(CryptoComSource source);
