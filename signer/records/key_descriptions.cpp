/*
 * Turns the key-store, key and crypto-type records into JSON objects and decides whether a store's
 * path goes out in clear or sealed. Sealing runs through one process-wide function pointer, which
 * has to be installed before a key-store file is described; the key and crypto-type converters do
 * not use it.
 */
#include "signer/records/key_descriptions.h"

#include <atomic>
#include <stdexcept>

#include "common/json_keys.h"
#include "common/site.h"
#include "common/transmit_types.h"

namespace {

// Constant initialization sets the null before any dynamic initializer runs, so a sealer installed
// while the library loads is not overwritten.
constinit std::atomic<KeyStorePathSealer> installedSealer{nullptr};

// Loads the pointer once, so the null check and the call see the same sealer even if another
// thread replaces it. The acquire pairs with the release in the installer.
std::string sealPath(const std::string& path, std::string_view site) {
    const KeyStorePathSealer sealer = installedSealer.load(std::memory_order_acquire);
    if (sealer == nullptr) {
        throw std::logic_error("The key-store path cipher is not available in this build");
    }
    return sealer(path, site);
}

}  // namespace

// Replaces any earlier sealer; null takes it away, and sealing throws again.
void installKeyStorePathSealer(KeyStorePathSealer sealer) noexcept {
    installedSealer.store(sealer, std::memory_order_release);
}

KeyStoreAudience audienceOf(std::string_view origin) {
    return KeyStoreAudience{std::string(origin), isPanelOrigin(origin)};
}

// A kind not listed here has its id written unchanged for every audience.
bool isNamedByPath(int32_t kind) {
    return kind == keystore_kind::kKeyStoreFile || kind == keystore_kind::kMessagePro;
}

std::string keyStoreIdFor(int32_t kind, const std::string& id, const KeyStoreAudience& audience) {
    if (!isNamedByPath(kind) || audience.seesPaths) {
        return id;
    }
    return sealPath(id, audience.site);
}

void keyStoreInfoToJson(nlohmann::json& target, const KeyStoreInfo& info,
                        const KeyStoreAudience& audience) {
    namespace key = jsonkey::keystore;
    target = nlohmann::json::object();
    target[key::kType] = info.type;
    target[key::kLoginRequired] = info.loginRequired;
    // The path is sealed for an audience that sees paths too, so even the panel needs an installed
    // sealer. One seal serves both members.
    if (info.type == keystore_kind::kKeyStoreFile) {
        const std::string sealed = sealPath(info.id, audience.site);
        target[jsonkey::provider::kEncryptedPath] = sealed;
        target[key::kId] = audience.seesPaths ? info.id : sealed;
    } else {
        target[key::kId] = keyStoreIdFor(info.type, info.id, audience);
    }
    // The chip type switches the whole group: without it, a locked PIN or a short name is dropped.
    if (!info.chipType.empty()) {
        target[key::kChipType] = info.chipType;
        target[key::kIsLumvexSignSupported] = info.isLumvexSignSupported;
        target[key::kIsUserPinLocked] = info.isUserPinLocked;
        target[key::kIsAdminPinLocked] = info.isAdminPinLocked;
        // Also true for a device without a PIN.
        target[key::kIsUserPinDefault] = !info.userPinChanged;
        target[key::kShortName] = info.shortName;
    }
    if (!info.cryptoType.empty()) {
        target[jsonkey::provider::kCryptoType] = info.cryptoType;
        target[jsonkey::provider::kCryptoName] = info.cryptoName;
    }
}

// Leaves out keyPasswordNotSet and rsaKeySize, which are not for the page.
void keyInfoToJson(nlohmann::json& target, const KeyInfo& info) {
    namespace key = jsonkey::key;
    target = nlohmann::json::object();
    target[key::kKeyAlias] = info.keyAlias;
    target[key::kSystemId] = info.systemId;
    // A text: the page's JavaScript numbers cannot hold every 64-bit id.
    target[key::kExternalKeyId] = std::to_string(info.externalKeyId);
    target[key::kSignAlgorithmOid] = info.signAlgorithmOid;
    target[key::kOid] = info.oid;
    target[key::kDigestAlgorithmOid] = info.digestAlgorithmOid;
    target[key::kAlgName] = info.algName;
    target[key::kOidName] = info.oidName;
    target[key::kDigestAlgorithmName] = info.digestAlgorithmName;
    target[jsonkey::provider::kCryptoType] = info.cryptoType;
    target[jsonkey::provider::kCryptoName] = info.cryptoName;
    target[key::kHasPassword] = info.hasPassword;
}

void cryptoTypeInfoToJson(nlohmann::json& target, const CryptoTypeInfo& info) {
    namespace key = jsonkey::crypto_type;
    target = nlohmann::json::object();
    target[key::kFullName] = info.fullName;
    target[key::kShortName] = info.shortName;
    target[key::kChipType] =
        info.chipType.empty() ? nlohmann::json(nullptr) : nlohmann::json(info.chipType);
    // Compared with -1 because 0 is a real protocol and must stay a number.
    target[key::kKeystoreProtocol] = info.keystoreProtocol == -1
                                         ? nlohmann::json(nullptr)
                                         : nlohmann::json(info.keystoreProtocol);
    target[key::kKeystoreTypes] = info.keystoreTypes;
}
