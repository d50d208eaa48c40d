/*
 * Keeps a signing session: a caller selects a key store and then a key, and later calls sign,
 * issue, import or decrypt with that selection. The selection is only two strings, a store id and
 * a key alias, resolved again through openStores_ at each use, so a store or key that has gone
 * surfaces as an exception. Stores come from sources_, and device stores are refreshed by scanning
 * the readers. Methods take mutex_ and call one another while holding it, so the lock must be
 * re-entrant; helpers that take no lock rely on their caller's. Verification goes to an engine
 * chosen by crypto type.
 */
#include "signer/provider/crypto_provider_ru.h"

#include <algorithm>
#include <array>

#include "common/algorithm_entries.h"
#include "common/code_pages.h"
#include "common/shared_codes.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "pki/certificate_assembly.h"
#include "pki/cms_signed_data.h"
#include "pki/der.h"
#include "pki/gost_params.h"
#include "pki/pem.h"
#include "pki/pkcs10.h"
#include "pki/x509_errors.h"
#include "signer/csp/message_pro_container.h"
#include "signer/csp/verify_sign_message_pro.h"
#include "signer/pkcs11/pkcs11_helper.h"
#include "signer/pkcs11/token_modules.h"
#include "signer/provider/hardware_detection.h"
#include "signer/provider/signed_attributes.h"
#include "signer/records/crypto_types.h"
#include "signer/records/provider_errors.h"
#include "signer/tokens/hardware_device.h"
#include "signer/tokens/verify_sign_device.h"

namespace {

// PC/SC's "no smart card" result (SCARD_E_NO_SMARTCARD).
constexpr int64_t kScardNoSmartCard = 0x8010000C;

// cp1251 bytes a new alias may not hold, in the order they are reported:
// control characters other than line feed and carriage return, DEL, and the
// letters and signs of the other Cyrillic alphabets and of typography.
constexpr std::array<unsigned char, 72> kForbiddenAliasBytes = {
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x0C, 0x0E, 0x0F, 0x10, 0x11,
    0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x7F,
    0x80, 0x85, 0x86, 0x87, 0x89, 0x8A, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x99, 0x9A, 0x9C, 0x9D,
    0x9E, 0x9F, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA9, 0xAC, 0xAD, 0xAE, 0xAF,
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xBC, 0xBD, 0xBE, 0xBF};

// Stores of these kinds are found by scanning readers, not opened by name, so keyStoreList is what
// files them in openStores_ and drops them again.
bool isDeviceKind(int32_t kind) {
    return kind == keystore_kind::kToken || kind == keystore_kind::kZembra;
}

// These kinds share one way of opening, openFileKeyStore, and are filed under the id the caller
// asked for.
bool isFileKind(int32_t kind) {
    return kind == keystore_kind::kKeyStoreFile || kind == keystore_kind::kKeyFileFolder ||
           kind == keystore_kind::kCryptoCom;
}

// Upper bound of the range check in initCurrentKeyStore. A kind numbered above it is refused
// there, so this must stay the highest kind in use.
constexpr int32_t kLastKind = keystore_kind::kSystemCsp;

// PKCS#11 certificate categories of a chain to check and of its anchors.
constexpr CK_ULONG kOtherEntityCategory = 3;
constexpr CK_ULONG kAuthorityCategory = 2;

// Called before a certificate request is built or signed, so a key with this algorithm can sign
// data but cannot produce a PKCS#10 request through this provider.
void refuseGost2001(const KeyStore::Key& key) {
    if (isGost2001Algorithm(key->signAlgorithm())) {
        throw UnsupportedAlgorithm(std::string(algorithms::kGost3410_2001.name));
    }
}

// Accepts a request as PEM or as DER. Input not recognised as PEM is returned unchanged, so
// malformed bytes are only noticed when Pkcs10 parses them.
Bytes readRequest(const Bytes& request) {
    return pkcs10::isPem(request) ? pkcs10::pem_to_x509(request) : request;
}

// The reader of a CMS has to be told which form of signer identifier to expect; the mode flag
// decides it, so both verify methods must pass the same flag they were called with.
int32_t cmsFormat(bool isUMarv) {
    return isUMarv ? cmsformat::kEmptyIssuer : cmsformat::kSignerIssuer;
}

// The caller gives GOST keys in certificate order, or in the device's order
// (each coordinate reversed) in uMarv mode.
bool isSameKey(const X509& certificate, const PublicKey& publicKey, bool isUMarv) {
    // Only GOST keys are reversed. An RSA key is compared as it stands in either mode.
    const PublicKey certified = certificate.publicKey(0);
    if (isUMarv && certified.isGost()) {
        return certified.reverseGostKey() == publicKey;
    }
    return certified == publicKey;
}

}  // namespace

// The sources are shared and are the only way this class reaches containers, readers and CSPs, so
// another implementation can be passed in without touching the rest.
CryptoProviderRU::CryptoProviderRU(std::shared_ptr<KeyStoreSources> sources)
    : sources_(std::move(sources)) {}

// ---- selection ----

std::shared_ptr<KeyStore> CryptoProviderRU::currentKeyStore() const {
    // An empty id means that nothing is selected, even if the map happened to hold an entry under
    // an empty name. A store dropped by a later device scan ends here too, because its id is no
    // longer in the map.
    const auto found = openStores_.find(currentKeyStoreId_);
    if (currentKeyStoreId_.empty() || found == openStores_.end() || !found->second) {
        throw KeyStoreNotSelected();
    }
    return found->second;
}

// The key is looked up by alias on every call and no key object is kept here. Code that renames a
// key must therefore update currentKeyAlias_ as well, or the next call searches for the old name.
KeyStore::Key CryptoProviderRU::currentKey() const {
    if (currentKeyAlias_.empty()) {
        throw KeyNotSelected();
    }
    return currentKeyStore()->findKeyByAlias(currentKeyAlias_, true);
}

// Container kinds that may settle on a name other than the one requested. selectKeyStore,
// deleteKey and createNewKey treat them apart for that reason or because the selection has to be
// dropped with the key.
bool CryptoProviderRU::isCapiKind(int32_t kind) {
    return kind == keystore_kind::kCryptoPro || kind == keystore_kind::kSignalCom ||
           kind == keystore_kind::kVipNet || kind == keystore_kind::kSystemCsp;
}

// Opens a store that selectKeyStore could not reuse. Device, file and MessagePro stores are filed
// in openStores_ on the way; a CryptoAPI container is returned unfiled, because its final id is
// known only from the opened object and selectKeyStore files it under that.
std::shared_ptr<KeyStore> CryptoProviderRU::initCurrentKeyStore(int32_t kind, const std::string& id,
                                                                bool createNew) {
    if (kind < 0 || kind > kLastKind) {
        throw KeyStoreNotSelected();
    }
    if (isDeviceKind(kind)) {
        // The scan files each device it finds under the device's own id, so the lookup after it
        // sees the present state of the readers. createNew has no effect for devices.
        keyStoreList(kind);
        const auto found = openStores_.find(id);
        if (found == openStores_.end()) {
            throw DeviceNotFound(id);
        }
        return found->second;
    }
    if (isFileKind(kind)) {
        auto store = sources_->openFileKeyStore(kind, id, createNew);
        // Assignment, not emplace: a store of another kind that was open under the same id is
        // replaced, which selectKeyStore depends on when the kinds differ.
        openStores_[id] = store;
        return store;
    }
    if (kind == keystore_kind::kMessagePro) {
        auto store = sources_->openMessageProContainer(id, createNew);
        openStores_[id] = store;
        return store;
    }
    return sources_->openCapiContainer(kind, id, createNew);
}

// Picks the first key in the map's order and leaves the alias untouched when the store has none.
// It goes through setKey, which resolves the current store, so currentKeyStoreId_ must already
// name this store.
void CryptoProviderRU::selectFirstKey(const std::shared_ptr<KeyStore>& store) {
    const KeyStore::KeyMap keys = store->updatedKeys();
    if (!keys.empty()) {
        setKey(keys.begin()->first);
    }
}

void CryptoProviderRU::selectKeyStore(int32_t kind, const std::string& id, bool createNew) {
    Lock lock(mutex_);
    // Selecting the same id again keeps the chosen key; any other id drops it, since an alias
    // means something only within its own store.
    if (id != currentKeyStoreId_) {
        currentKeyAlias_.clear();
    }
    // Cleared before opening, so that if the open throws no store is left selected, rather than
    // the previous one staying in force unnoticed.
    currentKeyStoreId_.clear();
    std::shared_ptr<KeyStore> store;
    const auto open = openStores_.find(id);
    // The kind is compared as well as the id, because stores of different kinds share one map. A
    // match keeps the open object together with its cached state.
    if (open != openStores_.end() && open->second && open->second->keyStoreType() == kind) {
        store = open->second;
    } else {
        store = initCurrentKeyStore(kind, id, createNew);
    }
    if (isCapiKind(kind)) {
        // A container may be filed under another name than the one asked for.
        const auto entry = openStores_.emplace(store->id(), store).first;
        currentKeyStoreId_ = store->id();
        // A container just being created has no key to select yet; createNewKey selects it once
        // the key is made.
        if (!createNew) {
            selectFirstKey(entry->second);
        }
        return;
    }
    currentKeyStoreId_ = id;
    // The keys are listed here only when the PIN is already set. Otherwise the store is selected
    // without a key, and the caller sets the PIN and then the key.
    if (kind == keystore_kind::kMessagePro && !createNew && store->isPinSet()) {
        selectFirstKey(store);
    }
}

// Lists the store ids of one kind. For devices it also brings openStores_ into line with the
// readers: new devices are added, known ones kept, vanished ones of this kind erased. One failing
// reader does not stop the scan; its message goes to keyStoreErrors_ under the reader's name.
std::vector<std::string> CryptoProviderRU::keyStoreList(int32_t kind) {
    Lock lock(mutex_);
    // The errors belong to the latest listing only, so they are cleared even when the kind asked
    // for is not a device kind.
    keyStoreErrors_.clear();
    if (!isDeviceKind(kind)) {
        return sources_->containers(kind);
    }
    std::vector<std::string> result;
    for (const auto& reader : sources_->readers()) {
        try {
            const auto device = kind == keystore_kind::kZembra ? sources_->zembraDevice(reader)
                                                               : sources_->hardwareDevice(reader);
            const std::string id = device->id();
            result.push_back(id);
            // A device already open keeps its object, with its cached PIN.
            openStores_.emplace(id, device);
        } catch (const DeviceNotFound&) {
            // An empty reader or a card of the other kind.
        } catch (const ScardException& e) {
            // pcsc-lite says "no smart card" where WinSCard says "removed
            // card" for a reader that holds none: no device either way.
            if (e.code() != kScardNoSmartCard) {
                keyStoreErrors_[reader] = e.what();
            }
        } catch (const std::exception& e) {
            keyStoreErrors_[reader] = e.what();
        } catch (...) {
        }
    }
    // Only stores of the scanned kind are candidates, so a token scan leaves files and containers
    // open. A device whose reader failed in this scan is not in the result and is dropped as well;
    // if it was the selected one, the next use throws KeyStoreNotSelected.
    std::erase_if(openStores_, [&](const auto& entry) {
        return entry.second && entry.second->keyStoreType() == kind &&
               std::find(result.begin(), result.end(), entry.first) == result.end();
    });
    return result;
}

std::map<std::string, std::string> CryptoProviderRU::keyStoreErrors() {
    Lock lock(mutex_);
    return keyStoreErrors_;
}

// Drops the selection but leaves the store in openStores_, so selecting it again finds the same
// object.
void CryptoProviderRU::forgetKeyStore() {
    Lock lock(mutex_);
    currentKeyStoreId_.clear();
    currentKeyAlias_.clear();
}

void CryptoProviderRU::clearCurrentKeyStoreCache() {
    Lock lock(mutex_);
    try {
        // The key is forgotten first, while the store can still resolve it. With nothing selected,
        // both steps come to nothing and the call returns quietly.
        forgetCurrentKey();
        currentKeyStore()->clearCache();
    } catch (const std::exception&) {
    }
}

// Clears the cached state of the open stores while the stores stay filed and the selected id and
// alias stay set, so work can resume after the PIN or password is given again.
void CryptoProviderRU::reset() {
    Lock lock(mutex_);
    // Must come before the caches are cleared, since it resolves the current key through its
    // store.
    forgetCurrentKey();
    try {
        for (const auto& [id, store] : openStores_) {
            store->clearCache();
        }
    } catch (const std::exception&) {
    }
}

KeyStoreInfo CryptoProviderRU::getKeyStoreInfo() {
    Lock lock(mutex_);
    const auto store = currentKeyStore();
    KeyStoreInfo info;
    info.type = store->keyStoreType();
    info.id = store->id();
    info.loginRequired = !store->isPinSet();
    // Reported as changed only if the store has a PIN at all and no longer asks for it to be
    // replaced; a store without a PIN gives false.
    info.userPinChanged = store->hasPin() && !store->isPinToBeChanged();
    info.cryptoType = store->cryptoTypeIfAny();
    if (!info.cryptoType.empty()) {
        info.cryptoName = crypto::getCryptoName(info.cryptoType);
    }
    // These fields exist only for hardware devices. For other stores the cast gives null and they
    // keep their defaults.
    if (const auto device = std::dynamic_pointer_cast<HardwareDevice>(store)) {
        info.chipType = crypto::formatChipType(device->chipType(), device->version());
        info.shortName = device->shortName();
        info.isAdminPinLocked = device->isAdminPinLocked();
        info.isUserPinLocked = device->isUserPinLocked();
        info.isLumvexSignSupported = store->isLumvexSignSupported();
    }
    // A container on a token is named by the token; the page selects it
    // again by its PSE path.
    if (const auto container = std::dynamic_pointer_cast<MessageProContainer>(store);
        container && container->isToken() && !container->isEmpty()) {
        info.shortName = info.id;
        info.id = utils::cp1251ToUtf8(container->psePathText());
    }
    return info;
}

std::vector<std::string> CryptoProviderRU::availableCryptoTypes(
    const std::vector<std::string>& filter) {
    Lock lock(mutex_);
    return sources_->available(filter);
}

// Returns the text "null" when the version cannot be had. An error thrown by checkCryptoType is
// raised outside the try blocks and so reaches the caller, which separates a rejected type from a
// device that is merely absent.
std::string CryptoProviderRU::cryptoTypeVersion(const std::string& cryptoType) {
    Lock lock(mutex_);
    crypto::checkCryptoType(cryptoType);
    std::string result = "null";
    try {
        try {
            result = sources_->version(cryptoType, openStores_);
        } catch (const DeviceNotFound&) {
            // The device may have been plugged in since the last scan, so the readers are scanned
            // once and the query repeated. A second failure falls to the outer handler.
            keyStoreList(crypto::isZembraType(cryptoType) ? keystore_kind::kZembra
                                                          : keystore_kind::kToken);
            result = sources_->version(cryptoType, openStores_);
        }
    } catch (const std::exception&) {
        return "null";
    }
    return result;
}

CryptoTypeInfo CryptoProviderRU::getCryptoTypeInfo(const std::string& cryptoType) {
    Lock lock(mutex_);
    CryptoTypeInfo info;
    info.fullName = crypto::getCryptoName(cryptoType);
    info.shortName = crypto::getCryptoShortName(cryptoType);
    info.keystoreProtocol = crypto::getKeyStoreProtocol(cryptoType);
    info.chipType = crypto::getChipType(cryptoType);
    info.keystoreTypes = crypto::getKeyStoreTypesByCrypto(cryptoType);
    return info;
}

// ---- keys ----

KeyInfo CryptoProviderRU::makeKeyInfo(const std::shared_ptr<KeyStore>& store,
                                      const KeyStore::Key& key) {
    if (!store || !key) {
        throw KeyNotFound();
    }
    const Algorithm signAlgorithm = key->signAlgorithm();
    const Algorithm digestAlgorithm = key->digestAlgorithm();
    KeyInfo info;
    info.oid = key->paramsOid();
    info.cryptoType = key->cryptoType();
    try {
        // A key whose parameter set is unknown or absent, such as an RSA key, must still be
        // listed, so these two errors only leave the name blank.
        info.oidName = gost3410ParamsNameByOid(signAlgorithm, info.oid);
    } catch (const Gost3410ECParamsUnsupported&) {
        info.oidName.clear();
    } catch (const Gost3410ECParamsEmpty&) {
        info.oidName.clear();
    }
    info.keyAlias = key->alias();
    info.systemId = key->systemId();
    info.externalKeyId = key->externalKeyId();
    info.signAlgorithmOid = signAlgorithm.oid();
    info.digestAlgorithmOid = digestAlgorithm.oid();
    info.algName = signAlgorithm.name();
    info.digestAlgorithmName = digestAlgorithm.name();
    info.cryptoName = crypto::getCryptoName(info.cryptoType);
    info.keyPasswordNotSet = !store->isKeyPasswordSet(key);
    info.hasPassword = key->hasPassword();
    info.rsaKeySize = 0;
    return info;
}

// Gate for operations that alter a key or its certificate. It comes before the store is asked to
// change anything, so a refusal leaves the store as it was.
void CryptoProviderRU::checkEditable(const KeyStore::Key& key) {
    if (!key->isEditable()) {
        throw AccessDenied();
    }
}

// Returns normally only if the alias is usable and free in the current store. The caller trims
// first: the text is checked here exactly as given.
void CryptoProviderRU::checkNewAlias(const std::string& alias) const {
    if (alias.empty()) {
        throw EmptyKeyAlias();
    }
    const std::string converted = utils::utf8ToCp1251(alias);
    // The table's order decides which character is reported, not its position in the alias: with
    // bytes 0x85 and 0x09 both present, 0x09 is named, as it comes earlier in the table. The byte
    // is converted back to UTF-8 for the message.
    for (const unsigned char forbidden : kForbiddenAliasBytes) {
        if (converted.find(static_cast<char>(forbidden)) != std::string::npos) {
            throw InvalidKeyAlias(
                utils::cp1251ToUtf8(std::string(1, static_cast<char>(forbidden))));
        }
    }
    // The sense is inverted here: KeyNotFound is the good outcome and a key found is the error.
    // Other exceptions, such as no store being selected, pass through. Renaming a key to the alias
    // it already has is therefore refused.
    try {
        currentKeyStore()->findKeyByAlias(alias, true);
    } catch (const KeyNotFound&) {
        return;
    }
    throw KeyAliasAlreadyExist(alias);
}

KeyInfo CryptoProviderRU::setKey(const std::string& alias) {
    Lock lock(mutex_);
    if (alias.empty()) {
        throw EmptyKeyAlias();
    }
    const std::string trimmed = utils::trim(alias);
    const auto store = currentKeyStore();
    const auto key = store->findKeyByAlias(trimmed, true);
    // Assigned only after the lookup succeeded, so an unknown alias leaves the previous key
    // selected.
    currentKeyAlias_ = trimmed;
    return makeKeyInfo(store, key);
}

void CryptoProviderRU::forgetKey() {
    Lock lock(mutex_);
    currentKeyAlias_.clear();
}

// Unlike forgetKey, this makes the store forget the key and leaves the alias selected. Every
// exception is swallowed because it runs during cleanup, where having no store or no key selected
// is normal.
void CryptoProviderRU::forgetCurrentKey() {
    Lock lock(mutex_);
    try {
        currentKeyStore()->forgetKey(currentKey());
    } catch (...) {
    }
}

KeyInfo CryptoProviderRU::getKeyInfo() {
    Lock lock(mutex_);
    const auto key = currentKey();
    return makeKeyInfo(currentKeyStore(), key);
}

std::vector<KeyInfo> CryptoProviderRU::getKeys() {
    Lock lock(mutex_);
    const auto store = currentKeyStore();
    std::vector<KeyInfo> infos;
    // updatedKeys is asked each time, so the list follows the store and not an earlier answer. The
    // selected key is not changed.
    for (const auto& [alias, key] : store->updatedKeys()) {
        infos.push_back(makeKeyInfo(store, key));
    }
    return infos;
}

void CryptoProviderRU::setKeyPassword(const std::u16string& password) {
    Lock lock(mutex_);
    const auto key = currentKey();
    currentKeyStore()->setKeyPassword(key, password);
}

std::u16string CryptoProviderRU::getKeyPassword() {
    Lock lock(mutex_);
    const auto key = currentKey();
    return currentKeyStore()->getKeyPassword(key->alias());
}

void CryptoProviderRU::changeKeyPassword(const std::u16string& newPassword) {
    Lock lock(mutex_);
    const auto key = currentKey();
    checkEditable(key);
    currentKeyStore()->changeKeyPass(key, newPassword);
}

void CryptoProviderRU::changeKeyAlias(const std::string& newAlias) {
    Lock lock(mutex_);
    const auto key = currentKey();
    checkEditable(key);
    const std::string trimmed = utils::trim(newAlias);
    checkNewAlias(trimmed);
    currentKeyStore()->changeKeyAlias(key, trimmed);
    // Follows the store's rename, so if that throws the selection still names the key by its old
    // alias.
    currentKeyAlias_ = trimmed;
}

// An external id can be set once. Zero stands for "not set", so it is refused as a value, and a
// key that already has a nonzero id is rejected before the store is searched for duplicates.
void CryptoProviderRU::setKeyExternalId(uint64_t id) {
    Lock lock(mutex_);
    if (id == 0) {
        throw EmptyExtKeyId();
    }
    const auto key = currentKey();
    checkEditable(key);
    if (key->externalKeyId() != 0) {
        throw KeyIdAlreadySet();
    }
    const auto store = currentKeyStore();
    try {
        store->findKeyByExternalId(id, true);
    } catch (const KeyNotFound&) {
        // Reached only when the search reports that no key holds this id. As in checkNewAlias, a
        // successful search is the failure case.
        store->setKeyExternalId(key, id);
        return;
    }
    throw KeyIdAlreadyExist(id);
}

void CryptoProviderRU::deleteKey() {
    Lock lock(mutex_);
    const auto store = currentKeyStore();
    const auto key = currentKey();
    checkEditable(key);
    store->deleteKey(key);
    // For these containers the store is deselected along with its key. The cache is cleared first
    // because that step finds the store through the selection, which forgetKeyStore then empties.
    if (isCapiKind(store->keyStoreType())) {
        clearCurrentKeyStoreCache();
        forgetKeyStore();
    }
}

void CryptoProviderRU::setPin(const std::u16string& pin) {
    Lock lock(mutex_);
    // Checked before the store is resolved, so an empty PIN never reaches a device.
    if (pin.empty()) {
        throw PinLengthRange();
    }
    currentKeyStore()->setPin(pin);
}

void CryptoProviderRU::changePin(const std::u16string& newPin) {
    Lock lock(mutex_);
    if (newPin.empty()) {
        throw PinLengthRange();
    }
    currentKeyStore()->changePin(newPin);
}

bool CryptoProviderRU::needInitRND() {
    Lock lock(mutex_);
    return currentKeyStore()->needInitRND();
}

void CryptoProviderRU::initRND(const std::shared_ptr<RandomInputSource>& source) {
    Lock lock(mutex_);
    currentKeyStore()->initRND(source);
}

// Uses no session state and takes no lock, so a template can be checked before any store is
// selected. It throws if the signature algorithm and the parameter set do not fit together.
void CryptoProviderRU::checkNewKey(const KeyInfo& keyTemplate) {
    checkGost3410ParamsCompatible(findSignAlgorithmByOid(keyTemplate.signAlgorithmOid),
                                  keyTemplate.oid);
}

void CryptoProviderRU::createNewKey(const KeyInfo& keyTemplate, const std::u16string& password) {
    Lock lock(mutex_);
    // Both the template and the alias are checked before the store is called, so that a refused
    // request leaves no half-made key behind.
    checkNewKey(keyTemplate);
    const Algorithm algorithm = findSignAlgorithmByOid(keyTemplate.signAlgorithmOid);
    const std::string alias = utils::trim(keyTemplate.keyAlias);
    checkNewAlias(alias);
    const auto store = currentKeyStore();
    if (algorithm.isRsa()) {
        store->createNewRsaKey(alias, keyTemplate.systemId, password, keyTemplate.rsaKeySize);
    } else {
        store->createNewKey(alias, keyTemplate.systemId, algorithm, keyTemplate.oid,
                            keyTemplate.cryptoType, password);
    }
    try {
        // Selects the new key and at the same time confirms that the store can find it under the
        // requested alias.
        setKey(alias);
        return;
    } catch (const KeyNotFound&) {
        // A CryptoAPI container whose name is only fixed when its key is made
        // is filed again under that name, with its one key selected. Any
        // other store that cannot find the key it has just made has failed.
        if (!isCapiKind(store->keyStoreType())) {
            throw;
        }
        const KeyStore::KeyMap keys = store->updatedKeys();
        // With no key or with several, the new one cannot be told apart, so the original
        // KeyNotFound is rethrown.
        if (keys.size() != 1) {
            throw;
        }
        // The local shared pointer keeps the store alive while its map entry is removed. The old
        // id is needed for the erase, so it is overwritten only afterwards.
        openStores_.erase(currentKeyStoreId_);
        currentKeyStoreId_ = store->id();
        openStores_.emplace(currentKeyStoreId_, store);
        currentKeyAlias_ = keys.begin()->second->alias();
    }
}

PublicKey CryptoProviderRU::getPublicKey(bool isUMarv) {
    Lock lock(mutex_);
    const auto key = currentKey();
    return currentKeyStore()->publicKey(key, isUMarv);
}

PublicKeyInfo CryptoProviderRU::getSubjectPublicKeyInfo() {
    Lock lock(mutex_);
    const auto key = currentKey();
    return currentKeyStore()->subjectPublicKeyInfo(key);
}

// ---- signing ----

std::vector<Bytes> CryptoProviderRU::rawSign(const std::vector<Bytes>& data, bool isUMarv,
                                             const std::vector<Algorithm>& rsaDigestAlgorithms) {
    Lock lock(mutex_);
    const auto key = currentKey();
    // Lets the key refuse before the store is asked to sign; cmsSign does the same.
    key->check();
    return currentKeyStore()->rawSign(key, data, isUMarv, rsaDigestAlgorithms);
}

// Signs a batch with the current key in three steps: signed attributes are generated for the
// items, the store signs the attribute sets, and the results are combined with the items into the
// returned messages.
std::vector<Bytes> CryptoProviderRU::cmsSign(const std::vector<DataForSign>& items, bool isUMarv) {
    Lock lock(mutex_);
    const auto store = currentKeyStore();
    const auto key = currentKey();
    key->check();
    X509 certificate = key->certificate();
    // The certificate found is attached to the key, so later calls need no search. In uMarv mode
    // the search is skipped and the key may go on without a certificate.
    if (!isUMarv && certificate.empty()) {
        try {
            const X509 found = store->findCertificateByKey(key);
            if (!found.empty()) {
                key->setCertificate(found);
                certificate = found;
            }
        } catch (const std::exception&) {
            // Signing goes on without a certificate.
        }
    }
    // The prefix goes only into content identifiers; reading the serial
    // costs a walk through the certificate, so it is read only for them.
    const bool wantsIdentifier = std::any_of(items.begin(), items.end(), [](const auto& item) {
        return item.signedAttributes.addContentIdentifier;
    });
    // Without a certificate there is no serial, so the key's external id takes its place as the
    // prefix. If no item asks for an identifier the prefix is empty and neither is read.
    const Bytes prefix = !wantsIdentifier      ? Bytes()
                         : certificate.empty() ? der::uint64ToBytes(key->externalKeyId())
                                               : certificate.serial();
    const auto attributeSets = generateSignedAttributes(store, items, certificate,
                                                        key->digestAlgorithm(), prefix, isUMarv);
    const auto signedData = store->cmsSign(key, attributeSets, isUMarv);
    return buildCmsResults(signedData, items, isUMarv);
}

KeyInfo CryptoProviderRU::setKeyByCertificate(const Bytes& certId) {
    Lock lock(mutex_);
    const auto store = currentKeyStore();
    // The result of findCertificate is not used; an exception from it ends the call before a key
    // is looked up. MessagePro stores go straight to the key lookup.
    if (store->keyStoreType() != keystore_kind::kMessagePro) {
        store->findCertificate(certId, {kUserCertificateList}, true);
    }
    const auto key = store->findKeyByCertificate(certId, true);
    if (!key) {
        throw KeyNotFound();
    }
    currentKeyAlias_ = key->alias();
    return makeKeyInfo(store, key);
}

// Tries the ordinary route first, selecting the certificate's key and calling cmsSign. If the key
// is missing at either step, the store signs by the certificate itself. Other errors from cmsSign,
// such as a refused PIN, reach the caller and do not start the second route.
std::vector<Bytes> CryptoProviderRU::signByCertificate(const Bytes& certId,
                                                       const std::vector<DataForSign>& items,
                                                       bool isUMarv) {
    Lock lock(mutex_);
    // Tells the two stages apart: FunctionNotImplemented is tolerated while looking for the key
    // but not while signing with it.
    bool keyFound = false;
    try {
        setKeyByCertificate(certId);
        keyFound = true;
    } catch (const KeyNotFound&) {
        // The store holds the certificate but no key record for it.
    } catch (const FunctionNotImplemented&) {
        // The store finds no key by a certificate (the first-generation
        // JaCarta); it may still sign by the certificate itself.
    }
    if (keyFound) {
        try {
            return cmsSign(items, isUMarv);
        } catch (const KeyNotFound&) {
        }
    }
    const auto store = currentKeyStore();
    const X509 certificate = store->findCertificate(certId, {kUserCertificateList}, true);
    // There is no key object to ask on this route, so the digest is derived from the certificate's
    // own algorithm, and its serial always serves as the prefix.
    const Algorithm digestAlgorithm = findDigestAlgorithmBySignAlgorithm(certificate.algorithm());
    const auto attributeSets = generateSignedAttributes(store, items, certificate, digestAlgorithm,
                                                        certificate.serial(), isUMarv);
    return buildCmsResults(store->signByCert(certificate, attributeSets, isUMarv), items, isUMarv);
}

// ---- certificates and requests ----

std::vector<X509> CryptoProviderRU::certificateList(int32_t listKind) {
    Lock lock(mutex_);
    return currentKeyStore()->updateCertificateList(listKind);
}

X509 CryptoProviderRU::getCertificate() {
    Lock lock(mutex_);
    return currentKey()->certificate();
}

Bytes CryptoProviderRU::importCertificate(const Bytes& certificate, int32_t listKind) {
    Lock lock(mutex_);
    const auto store = currentKeyStore();
    // A revocation list is handled first because it is not a certificate and could not be parsed
    // as one below. It has no id to return, so the result is empty.
    if (listKind == kCrlList) {
        store->importCertificateCrl(isPemCrl(certificate) ? pemToDerCrl(certificate) : certificate);
        return {};
    }
    const Bytes der =
        isPemCertificate(certificate) ? pemToDerCertificate(certificate) : certificate;
    X509 parsed(der);
    // Certificates for the other lists are not tied to a key, so neither a selected key nor the
    // right to edit one is needed.
    if (listKind != kUserCertificateList) {
        const Bytes certId = store->importCertificate(der, listKind);
        parsed.setId(certId);
        store->addCachedCertificate(parsed, listKind);
        return certId;
    }
    const auto key = currentKey();
    checkEditable(key);
    const bool isMessagePro = store->keyStoreType() == keystore_kind::kMessagePro;
    // Compared before anything is written, so a certificate issued for another key is refused with
    // the store unchanged. MessagePro stores skip this comparison.
    if (!isMessagePro && store->publicKey(key, false) != parsed.publicKey(0)) {
        throw InvalidKeyForCertificate();
    }
    const Bytes certId = store->importUserCertificate(key, der);
    // The id is known only after the import, and has to be set before the object is shared with
    // the key and the cache, where deleteCertificate later looks it up.
    parsed.setId(certId);
    key->setCertificate(parsed);
    store->addCachedCertificate(parsed, kUserCertificateList);
    if (isMessagePro) {
        // The key may answer to another alias once it has its certificate, so it is found again
        // through the certificate and the selection is moved to that alias.
        const auto found = store->findKeyByCertificate(certId, true);
        if (found) {
            currentKeyAlias_ = found->alias();
        }
    }
    return certId;
}

void CryptoProviderRU::deleteCertificate(const Bytes& certId, int32_t listKind) {
    Lock lock(mutex_);
    const auto store = currentKeyStore();
    if (listKind == kUserCertificateList) {
        // For the user list the certificate removed is the one of the selected key; certId then
        // serves only to drop the cached copy at the end.
        const auto key = currentKey();
        checkEditable(key);
        store->deleteUserCertificate(key);
        key->setCertificate(X509());
        if (store->keyStoreType() == keystore_kind::kMessagePro) {
            // After the removal the key is selected under the container's own id, the counterpart
            // of the alias change made by importCertificate.
            setKey(store->id());
        }
    } else {
        store->deleteCertificate(certId, listKind);
    }
    store->removeCachedCertificate(certId, listKind);
}

void CryptoProviderRU::installCertificateToSystemStore() {
    Lock lock(mutex_);
    const auto store = currentKeyStore();
    const auto key = currentKey();
    sources_->installCertificateToSystemStore(*store, key->alias(), key->certificate().der());
}

// CSP types encrypt without any selection. The hardware route needs a device of the given type and
// selects it, so the caller's store is replaced as the current one, and its key too if the id
// differs.
std::vector<Bytes> CryptoProviderRU::cmsEncrypt(const std::vector<Bytes>& data,
                                                const std::vector<Bytes>& recipients,
                                                const std::string& algorithmOid,
                                                const std::string& cryptoType) {
    Lock lock(mutex_);
    if (crypto::isCspType(cryptoType)) {
        return sources_->cspEncrypt(cryptoType, recipients, data, algorithmOid);
    }
    if (!crypto::isKamvoOrRuToken2Type(cryptoType)) {
        throw FunctionNotImplemented();
    }
    const auto device = anyHardwareDevice(cryptoType);
    selectKeyStore(keystore_kind::kToken, device->id(), false);
    const Algorithm algorithm = findEncryptAlgorithmByOid(algorithmOid);
    std::vector<X509> certificates;
    certificates.reserve(recipients.size());
    // The recipients are parsed before the device is called, so one malformed certificate stops
    // the whole batch with nothing encrypted.
    for (const Bytes& der : recipients) {
        certificates.emplace_back(der);
    }
    return device->cmsEncrypt(data, certificates, algorithm);
}

std::vector<Bytes> CryptoProviderRU::cmsDecrypt(const std::vector<Bytes>& messages,
                                                const std::string& cryptoType) {
    Lock lock(mutex_);
    if (crypto::isCspType(cryptoType)) {
        return sources_->cspDecrypt(cryptoType, messages);
    }
    if (!crypto::isKamvoOrRuToken2Type(cryptoType)) {
        throw FunctionNotImplemented();
    }
    // An empty slot marks a message not yet decrypted. Slots filled in the first pass survive the
    // rescan, so the second pass can complete them with a newly found device.
    std::vector<std::optional<Bytes>> results(messages.size());
    if (!cmsDecryptHardwareDevice(results, messages, cryptoType)) {
        keyStoreList(keystore_kind::kToken);
        if (!cmsDecryptHardwareDevice(results, messages, cryptoType)) {
            throw DeviceNotFound();
        }
    }
    std::vector<Bytes> contents;
    contents.reserve(results.size());
    for (auto& result : results) {
        // A true result from cmsDecryptHardwareDevice means that every slot holds a value, so the
        // dereference is valid here.
        contents.push_back(std::move(*result));
    }
    return contents;
}

// Offers the messages to each open device of the given type in turn until all slots are filled.
// With three messages, one device may fill slots 0 and 2 and the next slot 1, which gives true.
// For an empty batch the first matching device already gives true; with no such device the result
// is false.
bool CryptoProviderRU::cmsDecryptHardwareDevice(std::vector<std::optional<Bytes>>& results,
                                                const std::vector<Bytes>& messages,
                                                const std::string& cryptoType) {
    const auto allFilled = [&] {
        return std::all_of(results.begin(), results.end(),
                           [](const std::optional<Bytes>& entry) { return entry.has_value(); });
    };
    // The selection below may change the map: walk a copy.
    const auto stores = openStores_;
    for (const auto& [id, store] : stores) {
        if (!store || !std::dynamic_pointer_cast<HardwareDevice>(store) ||
            store->cryptoType() != cryptoType) {
            continue;
        }
        // The device being tried becomes the current store, and the last one tried stays selected
        // when the method returns.
        selectKeyStore(keystore_kind::kToken, id, false);
        store->cmsDecrypt(results, messages);
        if (allFilled()) {
            return true;
        }
    }
    return false;
}

Bytes CryptoProviderRU::createPkcs10(const SubjectDN& subject, RequestExtensions& extensions,
                                     bool der, const Algorithm& digestAlgorithm) {
    Lock lock(mutex_);
    const auto key = currentKey();
    refuseGost2001(key);
    return currentKeyStore()->createPkcs10(key, subject, extensions, der, digestAlgorithm);
}

Bytes CryptoProviderRU::pkcs10Sign(const Bytes& requestInfo, bool der,
                                   const Algorithm& digestAlgorithm) {
    Lock lock(mutex_);
    const auto key = currentKey();
    refuseGost2001(key);
    return currentKeyStore()->pkcs10Sign(key, requestInfo, der, digestAlgorithm);
}

// Issues a certificate from a request that the current key itself signed. The request's key must
// equal the current key and its signature must verify before the certificate body is built, signed
// through rawSign and joined with the signature.
X509 CryptoProviderRU::createSelfSignedCertificate(const Bytes& request, uint64_t serialNumber,
                                                   const std::pair<Asn1Time, Asn1Time>& validity) {
    Lock lock(mutex_);
    const Bytes requestDer = readRequest(request);
    const Pkcs10 parsed(requestDer);
    const auto key = currentKey();
    const auto store = currentKeyStore();
    const PublicKey publicKey = store->publicKey(key, false);
    const PublicKeyInfo requestKey = parsed.publicKeyInfo();
    if (publicKey != requestKey.key) {
        throw InvalidKeyForPkcs10();
    }
    const bool isRsa = key->signAlgorithm().isRsa();
    // A GOST request is checked with the kKamvo engine, whatever store the key is in, which needs
    // no token. An RSA request is checked with the key's own crypto type.
    if (!verifyRawSign(parsed.requestInfo(), parsed.signature(), publicKey,
                       parsed.signatureAlgorithmOid(), requestKey.paramsOid,
                       isRsa ? key->cryptoType() : std::string(cryptotype::kKamvo), false)) {
        throw InvalidPkcs10Sign();
    }
    const TbsCertificate tbs(requestDer, der::uint64ToBytes(serialNumber), validity);
    // rawSign takes digest algorithms for RSA only. The one item to be signed gets one entry,
    // matching the request's signature algorithm; for GOST the list stays empty.
    std::vector<Algorithm> digestAlgorithms;
    if (isRsa) {
        digestAlgorithms.push_back(findDigestAlgorithmBySignAlgorithm(
            findSignAlgorithmByOid(parsed.signatureAlgorithmOid())));
    }
    const Bytes signature = rawSign({tbs.encode()}, false, digestAlgorithms).at(0);
    return X509(tbs, der::encodeBitString(signature, 0));
}

// ---- verification ----

std::shared_ptr<KeyStore> CryptoProviderRU::anyHardwareDevice(const std::string& cryptoType) {
    std::shared_ptr<HardwareDevice> device;
    try {
        device = findHwDeviceByCryptoType(cryptoType, openStores_);
    } catch (const DeviceNotFound&) {
        keyStoreList(keystore_kind::kToken);
        device = findHwDeviceByCryptoType(cryptoType, openStores_);
    }
    return std::dynamic_pointer_cast<KeyStore>(device);
}

// Chooses who does the arithmetic: a device, the selected MessagePro container, or an engine made
// from the type alone. The first case selects the device as the current store, so a verification
// can change the session's selection.
std::shared_ptr<VerifySignEngine> CryptoProviderRU::createVerifyEngine(
    const std::string& cryptoType) {
    // kKamvo is taken out by name, so verifying with it neither scans readers nor alters the
    // selection.
    if (crypto::isHardwareKeyStoreType(cryptoType) && cryptoType != cryptotype::kKamvo) {
        const auto device = anyHardwareDevice(cryptoType);
        selectKeyStore(keystore_kind::kToken, device->id(), false);
        return getDeviceVerifySignEngine(device);
    }
    if (cryptoType == cryptotype::kMessagePro) {
        // This engine works through an open container, so the current store has to be one; a store
        // of another class is treated as if none were selected.
        const auto container = std::dynamic_pointer_cast<MessageProContainer>(currentKeyStore());
        if (!container) {
            throw KeyStoreNotSelected();
        }
        return getMessageProVerifySignEngine(container);
    }
    return getVerifySignEngine(cryptoType);
}

bool CryptoProviderRU::verifyRawSign(const Bytes& data, const Bytes& signature,
                                     const PublicKey& publicKey,
                                     const std::string& signAlgorithmOid,
                                     const std::string& paramsOid, const std::string& cryptoType,
                                     bool isUMarv) {
    Lock lock(mutex_);
    const Algorithm algorithm = findSignAlgorithmByOid(signAlgorithmOid);
    return createVerifyEngine(cryptoType)
        ->verifyRawSign(data, signature, publicKey, algorithm, paramsOid, isUMarv);
}

bool CryptoProviderRU::verifyDetachedSign(const Bytes& data, const Bytes& cms,
                                          const std::string& cryptoType, bool isUMarv,
                                          const PublicKey& publicKey,
                                          const std::string& paramsOid) {
    Lock lock(mutex_);
    const SignedData signedData(cms, cmsFormat(isUMarv));
    const auto engine = createVerifyEngine(cryptoType);
    const std::vector<SignerInfo> signers = signedData.signerInfos();
    // Without embedded certificates the only key available is the caller's, so the signers are
    // checked against publicKey and paramsOid. With certificates present, verification goes
    // through verifyCades, which takes neither.
    if (signedData.certificates().empty()) {
        return engine->verifyCmsSign(data, signers, isUMarv, publicKey, paramsOid);
    }
    // A CMS that some other key signed, with its own certificate, is no
    // signature of the key the caller asks about.
    if (!publicKey.empty()) {
        for (const SignerInfo& signer : signers) {
            if (!signer.certificate().empty() &&
                !isSameKey(signer.certificate(), publicKey, isUMarv)) {
                return false;
            }
        }
    }
    return engine->verifyCades(data, signers);
}

bool CryptoProviderRU::verifyAttachedSign(const Bytes& cms, const std::string& cryptoType,
                                          bool isUMarv, const PublicKey& publicKey,
                                          const std::string& paramsOid) {
    Lock lock(mutex_);
    const SignedData signedData(cms, cmsFormat(isUMarv));
    // The content inside the message is passed as if it were supplied separately, so both forms
    // share the same signer checks.
    return verifyDetachedSign(signedData.content(), cms, cryptoType, isUMarv, publicKey, paramsOid);
}

// Checks the request against the public key it carries, so a true result shows that the request
// was signed by the holder of that key, not who the holder is.
bool CryptoProviderRU::verifyPkcs10Sign(const Bytes& request, const std::string& cryptoType) {
    Lock lock(mutex_);
    const Pkcs10 parsed(readRequest(request));
    const Algorithm algorithm = findSignAlgorithmByOid(parsed.signatureAlgorithmOid());
    const PublicKeyInfo requestKey = parsed.publicKeyInfo();
    return createVerifyEngine(cryptoType)
        ->verifyRawSign(parsed.requestInfo(), parsed.signature(), requestKey.key, algorithm,
                        requestKey.paramsOid, false);
}

// Returns normally when the chain is accepted and otherwise throws, with one exception type per
// cause carrying the index reported by the session. It uses a software session, so no token or
// selected store is involved.
void CryptoProviderRU::verifyCertificate(const std::vector<Bytes>& certificates,
                                         const std::vector<Bytes>& trustedCertificates,
                                         const std::vector<Bytes>& crls) {
    Lock lock(mutex_);
    const auto session = pkcs11::kamvoSoftwareSession();
    const auto chain = session->importCertificateChain(certificates, kOtherEntityCategory);
    const auto trusted = session->importCertificateChain(trustedCertificates, kAuthorityCategory);
    // Filled in by the call below; it tells which element the failure concerns and is meaningful
    // only with the chain results handled in the switch.
    CK_ULONG index = 0;
    const CK_RV rv = session->verifyCertificate(chain, trusted, crls, index);
    const auto position = static_cast<int32_t>(index);
    switch (rv) {
        case CKR_OK:
            return;
        case chain_result::kCertificateUndecodable:
            throw VerifyCertDecodeError(position);
        case chain_result::kCertificateOutOfDate:
            throw VerifyCertValidityError(position);
        case chain_result::kCertificateBadSignature:
            throw VerifyCertSignatureError(position);
        case chain_result::kRevocationListUndecodable:
            throw VerifyCertCrlDecodeError(position);
        case chain_result::kCertificateRevoked:
            throw VerifyCertRevokedError(position);
        case chain_result::kIssuerNotFound:
            throw VerifyCertMissedError(position);
        // Codes that do not describe the chain are failures of the library call itself, so they
        // are reported by their PKCS#11 value without a position.
        default:
            throw pkcs11::Exception(rv);
    }
}

// ---- session digests ----

void CryptoProviderRU::setDigestEngine(const std::string& cryptoType) {
    Lock lock(mutex_);
    digestEngine_ = getDigestEngine(cryptoType);
}

// Returns a shared pointer, so a caller keeps its engine alive even if setDigestEngine replaces it
// meanwhile. The lock covers only fetching the pointer, not the digest work done with it.
std::shared_ptr<DigestEngine> CryptoProviderRU::currentDigestEngine() {
    Lock lock(mutex_);
    return digestEngine_;
}

// Joins the provider to this machine's real stores and returns it by its interface, so callers
// need not know the concrete class.
std::shared_ptr<ICryptoProvider> createCryptoProvider() {
    return std::make_shared<CryptoProviderRU>(machineKeyStoreSources());
}
