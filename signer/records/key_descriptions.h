#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// What the crypto provider tells the page about a key store, a key and a
// crypto type: three plain records and their JSON objects. The converters are
// one-way; each is also the JSON library's conversion hook for its record, so
// `nlohmann::json j = info;` runs it. A converter first makes its target an
// empty object, whatever it held.

// The numeric kinds of key store.
namespace keystore_kind {
inline constexpr int32_t kToken = 0;
inline constexpr int32_t kKeyStoreFile = 1;
inline constexpr int32_t kCryptoPro = 2;
inline constexpr int32_t kZembra = 3;
inline constexpr int32_t kSignalCom = 4;
inline constexpr int32_t kKeyFileFolder = 5;
inline constexpr int32_t kMessagePro = 6;
inline constexpr int32_t kCryptoCom = 7;
inline constexpr int32_t kVipNet = 8;
inline constexpr int32_t kSystemCsp = 9;
}  // namespace keystore_kind

struct KeyStoreInfo {
    int32_t type = 0;        // a keystore_kind
    std::string id;          // for a key-store file, its path
    std::string cryptoType;  // key-store type id ("cryptopro", "rutoken_3000" …); may be empty
    std::string cryptoName;  // display name of that type
    std::string chipType;    // the device's chip; empty for stores that are not devices
    std::string shortName;   // the device's short name
    bool isLumvexSignSupported = false;
    bool isAdminPinLocked = false;
    bool isUserPinLocked = false;
    bool loginRequired = false;
    // The store has a PIN and does not demand that it be changed.
    bool userPinChanged = false;
};

struct KeyInfo {
    std::string keyAlias;
    uint16_t systemId = 0;
    uint64_t externalKeyId = 0;
    std::string signAlgorithmOid;
    std::string oid;  // the GOST R 34.10 parameter set; empty for keys without one
    std::string digestAlgorithmOid;
    std::string algName;
    std::string oidName;
    std::string digestAlgorithmName;
    std::string cryptoType;
    std::string cryptoName;
    // The store reports that the key's password is not set; read by the
    // commands, never shown to the page.
    bool keyPasswordNotSet = false;
    bool hasPassword = false;
    // Bits of a new RSA key; read only from the template of a new key.
    uint16_t rsaKeySize = 0;
};

struct CryptoTypeInfo {
    std::string fullName;
    std::string shortName;
    int32_t keystoreProtocol = -1;  // 0, 1 or 2; -1 when the type has none
    std::string chipType;
    std::vector<int32_t> keystoreTypes;  // the keystore_kind values the type can hold
};

// Whom an answer that names a key-store file goes to: the site its seals are
// given to, and whether it may see the file's path (the control panel and
// other local callers may; a web page never does).
struct KeyStoreAudience {
    std::string site;
    bool seesPaths = false;
};

// The audience of answers in a session opened for the origin: the origin's
// site, with paths only when it is no web page's.
KeyStoreAudience audienceOf(std::string_view origin);

// "type", "id", "loginRequired"; "encryptedPath" (the id sealed for the
// audience's site) for a key-store file only, whose "id" is then its path
// only for an audience that sees paths, else the seal again; the six device
// members when the chip type is not empty; a MESSAGE-PRO store's "id" as
// keyStoreIdFor gives it; "cryptoType" and "cryptoName" when
// the crypto type is not empty. When sealing the path fails, its exception
// leaves the converter with "type" and "loginRequired" written.
void keyStoreInfoToJson(nlohmann::json& target, const KeyStoreInfo& info,
                        const KeyStoreAudience& audience);

// The "id" of a store of the kind as the audience may see it: a key-store
// file's path or a MESSAGE-PRO store's (isNamedByPath) sealed unless it sees
// paths, any other id as it is.
std::string keyStoreIdFor(int32_t kind, const std::string& id, const KeyStoreAudience& audience);

// Kinds whose stores are named by a path of the file system.
bool isNamedByPath(int32_t kind);

// Every member always; "externalKeyId" as a decimal text.
void keyInfoToJson(nlohmann::json& target, const KeyInfo& info);

// Every member always; "chipType" null when empty, "keystoreProtocol" null
// when -1.
void cryptoTypeInfoToJson(nlohmann::json& target, const CryptoTypeInfo& info);

inline void to_json(nlohmann::json& target, const KeyInfo& info) {
    keyInfoToJson(target, info);
}
inline void to_json(nlohmann::json& target, const CryptoTypeInfo& info) {
    cryptoTypeInfoToJson(target, info);
}

// The path cipher that seals a key-store file's path before the page sees it
// ("encryptedPath"); the page hands the sealed form back to name the file
// again. The user-prompt layer, which owns the cipher's key, installs it when
// the library loads. Until one is installed, describing a key-store file
// throws std::logic_error: a path is never shown unsealed.
using KeyStorePathSealer = std::string (*)(const std::string& path, std::string_view site);
void installKeyStorePathSealer(KeyStorePathSealer sealer) noexcept;
