#include "signer/csp/cryptopro_csp_container.h"

#include "common/code_pages.h"
#include "common/dynamic_library.h"
#include "common/hex.h"
#include "common/random.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "signer/csp/digest_cryptoapi.h"
#include "signer/records/provider_errors.h"

namespace {

constexpr uint32_t kParamSetParameter = 105;

// A context of type 75; a missing CSP or library is CryptoPro's missing-CSP
// error.
capi::Provider openProvider(const std::string& name) {
    try {
        return capi::Provider(name, capi::kGost2001Type, capi::kVerifyContext);
    } catch (const LoadLibraryError&) {
        throw CryptoProCSPLoadError();
    } catch (const capi::ProvTypeNotDef&) {
        throw CryptoProCSPLoadError();
    }
}

std::string uniqueNameOf(const std::string& containerId) {
    try {
        std::string name = containerId;
        if (name.empty()) {
            name = utils::cp1251ToUtf8(openProvider({}).getParamString(capi::kDefaultContainer, 0));
            if (name.empty()) {
                throw KeyStoreNotSelected();
            }
        }
        return openProvider(name).getParamString(capi::kUniqueContainer, 0);
    } catch (const FunctionCanceled&) {
        throw KeyStoreNotSelected();
    }
}

}  // namespace

std::string newContainerPlaceholder() {
    std::string id = utils::toUpper(utils::toHex(qs::getRandom(16)));
    if (id.empty()) {
        throw KeyStoreNotSelected();
    }
    return id;
}

CryptoProContainer::CryptoProContainer() : capi::Container(capi::kGost2001Type) {
    checkCsp();
    setId(newContainerPlaceholder());
}

CryptoProContainer::CryptoProContainer(const std::string& containerId)
    : capi::Container(std::string(), capi::kGost2001Type) {
    checkCsp();
    const std::string unique = uniqueNameOf(containerId);
    if (unique.empty()) {
        throw KeyStoreNotSelected();
    }
    setId(utils::cp1251ToUtf8(unique));
}

void CryptoProContainer::checkCsp() {
    if (openProvider({}).nameFirstWord() != "Crypto-Pro") {
        throw CryptoProCSPLoadError();
    }
}

std::string CryptoProContainer::cryptoType() {
    return std::string(cryptotype::kCryptoPro);
}

int32_t CryptoProContainer::keyStoreType() {
    return keystore_kind::kCryptoPro;
}

std::shared_ptr<DigestEngine> CryptoProContainer::digestEngine() {
    return std::make_shared<DigestCryptoApi>();
}

bool CryptoProContainer::isParamSetSupported(const Algorithm&, const std::string&) {
    // The CSP itself judges the parameter set.
    return true;
}

uint32_t CryptoProContainer::paramSetParameter() {
    return kParamSetParameter;
}

uint32_t CryptoProContainer::aliasParameter() {
    return capi::kContainerName;
}
