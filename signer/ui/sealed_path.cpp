#include "signer/ui/sealed_path.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "common/basic_exception.h"
#include "common/file_lock.h"
#include "common/hex.h"
#include "common/message_catalog.h"
#include "common/random.h"
#include "common/secure_wipe.h"
#include "common/settings/user_settings.h"
#include "common/settings_store.h"
#include "common/site.h"
#include "common/text_utils.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/secure_wipe.h"
#include "pki/crypto/sha.h"
#include "signer/records/key_descriptions.h"

namespace {

constexpr size_t kMaxPathSize = 4095;
constexpr size_t kLengthSize = 2;
constexpr size_t kNonceSize = icrypto::kGost28147BlockSize;
constexpr size_t kTagSize = 32;
constexpr size_t kKeySize = icrypto::kGost28147KeySize;
// Marks the stored keys' format, and keeps the stored text from reading as
// JSON, so the page's property reader never returns it.
constexpr std::string_view kStoredKeyPrefix = "seal-v1:";

// The cipher key and the MAC key; wiped when released.
struct SealKeys {
    Bytes cipherKey;
    Bytes macKey;

    SealKeys() = default;
    SealKeys(const SealKeys&) = delete;
    SealKeys& operator=(const SealKeys&) = delete;
    ~SealKeys() {
        icrypto::wipeMemory(cipherKey.data(), cipherKey.size());
        icrypto::wipeMemory(macKey.data(), macKey.size());
    }
};

bool parseStoredKeys(const std::string& stored, SealKeys& keys) {
    if (stored.size() != kStoredKeyPrefix.size() + 4 * kKeySize ||
        stored.compare(0, kStoredKeyPrefix.size(), kStoredKeyPrefix) != 0) {
        return false;
    }
    try {
        Bytes both = utils::fromHex(std::string_view(stored).substr(kStoredKeyPrefix.size()));
        keys.cipherKey.assign(both.begin(), both.begin() + kKeySize);
        keys.macKey.assign(both.begin() + kKeySize, both.end());
        icrypto::wipeMemory(both.data(), both.size());
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

std::string readStoredKeys(const SettingsStore& store) {
    try {
        return store.get(kPathSealKey);
    } catch (const ClientPropertyNotSet&) {
        return {};
    }
}

// Keys that could not be kept in the settings file: the page that waits for
// a seal is told in words what stopped the file and what the user can do,
// without the home folder's path, which is the host's business.
[[noreturn]] void refuseUnkeptKeys(int errorNumber) {
    const bool full = errorNumber == ENOSPC || errorNumber == EDQUOT;
    throw std::runtime_error(libraryMessages.textString(full ? "QS-008015" : "QS-008014"));
}

// The installation's keys, made on first use. Processes that load the library
// at the same time agree on one pair: the check and the write happen under a
// lock file of their own beside the settings file. Keys made before need no
// lock, so a home folder that became read-only since still seals.
void loadSealKeys(SealKeys& keys) {
    static std::mutex processMutex;
    std::lock_guard<std::mutex> guard(processMutex);
    const SettingsStore store = processSettingsStore();
    std::string stored = readStoredKeys(store);
    if (parseStoredKeys(stored, keys)) {
        icrypto::wipeMemory(stored.data(), stored.size());
        return;
    }
    std::optional<ExclusiveFileLock> fileLock;
    try {
        fileLock.emplace(store.filePath() + ".seal.lock");
    } catch (const LockFileError& error) {
        refuseUnkeptKeys(error.errorNumber());
    }
    stored = readStoredKeys(store);
    if (!parseStoredKeys(stored, keys)) {
        Bytes fresh = qs::getRandom(2 * kKeySize);
        stored = std::string(kStoredKeyPrefix) + utils::toHex(fresh);
        icrypto::wipeMemory(fresh.data(), fresh.size());
        try {
            store.set(kPathSealKey, stored);
        } catch (const SettingsSaveError& error) {
            icrypto::wipeMemory(stored.data(), stored.size());
            refuseUnkeptKeys(error.errorNumber());
        } catch (const BasicException&) {
            icrypto::wipeMemory(stored.data(), stored.size());
            refuseUnkeptKeys(0);
        }
        if (!parseStoredKeys(stored, keys)) {
            throw std::logic_error("sealing keys");
        }
    }
    icrypto::wipeMemory(stored.data(), stored.size());
}

// What the tag covers: the framed seal, then the site it is given to.
Bytes macInput(Bytes framed, std::string_view origin) {
    const std::string normalised = siteOf(origin);
    if (normalised.size() > 0xFFFF) {
        throw std::invalid_argument("site too big");
    }
    framed.push_back(static_cast<uint8_t>(normalised.size() >> 8));
    framed.push_back(static_cast<uint8_t>(normalised.size() & 0xFF));
    framed.insert(framed.end(), normalised.begin(), normalised.end());
    return framed;
}

std::string sealKeyStorePath(const std::string& path, std::string_view site) {
    return encryptPath(path, site);
}

// Describing a key-store file to a page seals its path with these keys.
const bool sealerInstalled = (installKeyStorePathSealer(&sealKeyStorePath), true);

}  // namespace

std::string encryptPath(const std::string& path, std::string_view site) {
    (void)sealerInstalled;
    if (path.empty()) {
        return {};
    }
    if (path.size() > kMaxPathSize) {
        throw std::invalid_argument("path too big");
    }
    SealKeys keys;
    loadSealKeys(keys);
    const Bytes nonce = qs::getRandom(kNonceSize);
    const Bytes ciphertext =
        icrypto::gost28147CtrCrypt(Bytes(path.begin(), path.end()), nonce, keys.cipherKey);
    const size_t bodySize = kNonceSize + ciphertext.size() + kTagSize;
    Bytes sealed;
    sealed.reserve(kLengthSize + bodySize);
    sealed.push_back(static_cast<uint8_t>(bodySize >> 8));
    sealed.push_back(static_cast<uint8_t>(bodySize & 0xFF));
    sealed.insert(sealed.end(), nonce.begin(), nonce.end());
    sealed.insert(sealed.end(), ciphertext.begin(), ciphertext.end());
    const Bytes tag = icrypto::hmacSha256(keys.macKey, macInput(sealed, site));
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    return utils::toHex(sealed);
}

std::string decryptPath(const std::string& sealed, std::string_view site) {
    // A seal is read exactly as it was written: upper-case digits, nothing
    // after the body. Any other spelling would make many ids of one store.
    const bool upperHex = sealed.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    if (sealed.size() < 2 * kLengthSize || sealed.size() % 2 != 0 || !upperHex) {
        throw InvalidParam();
    }
    const Bytes bytes = utils::fromHex(sealed);
    const size_t bodySize = (static_cast<size_t>(bytes[0]) << 8) | bytes[1];
    // The body holds a nonce, at least one byte of path and the tag.
    if (bodySize < kNonceSize + 1 + kTagSize || bodySize != bytes.size() - kLengthSize) {
        throw InvalidParam();
    }
    SealKeys keys;
    loadSealKeys(keys);
    const auto bodyEnd = bytes.begin() + static_cast<std::ptrdiff_t>(kLengthSize + bodySize);
    const auto tagBegin = bodyEnd - static_cast<std::ptrdiff_t>(kTagSize);
    const Bytes expected =
        icrypto::hmacSha256(keys.macKey, macInput(Bytes(bytes.begin(), tagBegin), site));
    if (!utils::equalInConstantTime(expected.data(), &*tagBegin, kTagSize)) {
        throw InvalidParam();
    }
    const auto nonceEnd = bytes.begin() + static_cast<std::ptrdiff_t>(kLengthSize + kNonceSize);
    const Bytes nonce(bytes.begin() + kLengthSize, nonceEnd);
    const Bytes path = icrypto::gost28147CtrCrypt(Bytes(nonceEnd, tagBegin), nonce, keys.cipherKey);
    return std::string(path.begin(), path.end());
}
