#include "signer/keystore/crypto_com_engine.h"

#include "common/text_utils.h"
#include "signer/provider/provider_errors.h"

namespace ccom {

KeyContainer& KeyContainer::operator=(const KeyContainer& other) {
    if (this != &other) {
        clear();
        mk = other.mk;
        masks = other.masks;
        kek = other.kek;
        rand = other.rand;
    }
    return *this;
}

KeyContainer::~KeyContainer() {
    clear();
}

bool KeyContainer::isEmpty() const noexcept {
    return mk.empty() || masks.empty() || kek.empty() || rand.empty();
}

void KeyContainer::clear() noexcept {
    utils::wipe(mk);
    utils::wipe(masks);
    utils::wipe(kek);
    utils::wipe(rand);
}

}  // namespace ccom

std::shared_ptr<CryptoComFileCrypto> cryptoComEngine() {
    // The Crypto-COM library is not loadable by this build yet.
    throw CryptoComLoadError();
}

bool isCryptoComAvailable() {
    return false;
}
