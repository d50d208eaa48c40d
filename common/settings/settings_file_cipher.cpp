/*
 * Hashes a 32-byte constant joined to the effective user's name into a key, and runs the settings
 * bytes through a counter-mode cipher under it. crypt and keyName both go through currentKey,
 * which gathers the constant and name on each call but hashes again only when they differ from the
 * stored copy. The cached name and key share one mutex; currentKey calls userName before locking
 * it, since the mutex is not recursive.
 */
#include "common/settings/settings_file_cipher.h"

#include <unistd.h>

#include <array>
#include <stdexcept>

#include "common/hex.h"
#include "common/host_settings.h"
#include "common/registry_values.h"
#include "common/text_utils.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost3411.h"

namespace {

// Part of the file format: every program that reads the file uses these.
constexpr std::array<uint8_t, 32> kBuiltInKeyConstant{
    0x7F, 0x3E, 0xC4, 0x36, 0x6D, 0xC7, 0xDA, 0xC1, 0x23, 0x5F, 0x1C, 0x95, 0xFC, 0x9B, 0xF7, 0xE9,
    0x20, 0x72, 0xEE, 0x43, 0x0F, 0x90, 0x98, 0xED, 0xA4, 0x75, 0x7E, 0x60, 0xA8, 0xB4, 0xFC, 0x11};
constexpr std::array<uint8_t, 8> kInitialVector{0x91, 0xE7, 0x3A, 0x41, 0x2F, 0x96, 0x76, 0xAC};

}  // namespace

Bytes settingsKeyConstant() {
    const auto configured =
        readRegistryString(RegistryRoot::CurrentUser, kHostSettingsKey, kSettingsKeyValue);
    if (!configured) {
        return Bytes(kBuiltInKeyConstant.begin(), kBuiltInKeyConstant.end());
    }
    Bytes constant;
    try {
        constant = utils::fromHex(utils::trim(*configured));
    } catch (const std::exception&) {
        // Bad hex joins the wrong-length case: the emptied constant fails the size check below,
        // just as "12AB" does with its 2 bytes.
        constant.clear();
    }
    if (constant.size() != kBuiltInKeyConstant.size()) {
        throw std::runtime_error(std::string("the registry value \"") + kSettingsKeyValue +
                                 "\" is not 64 hex digits");
    }
    return constant;
}

std::string GostSettingsFileCipher::userName() const {
    const uid_t uid = ::geteuid();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (userKnown_ && userId_ == uid) {
            return userName_;
        }
    }
    // Looked up with the mutex released, so a slow lookup does not block other threads; two
    // threads may both look the name up.
    std::string name = utils::currentUserName();
    std::lock_guard<std::mutex> guard(mutex_);
    userId_ = uid;
    userName_ = name;
    userKnown_ = true;
    return name;
}

GostSettingsFileCipher::CurrentKey GostSettingsFileCipher::currentKey(bool withKey) const {
    Bytes material = settingsKeyConstant();
    const std::string user = userName();
    material.insert(material.end(), user.begin(), user.end());
    std::lock_guard<std::mutex> guard(mutex_);
    // Generation 0 means no key has been made, so the first call hashes and reports 1. A change of
    // constant or user then gives 2, and content cached under key name "1" no longer matches.
    if (generation_ == 0 || material != material_) {
        // Hashed before the old values are wiped: if this throws, the old key, material and
        // generation still belong together.
        Bytes key = icrypto::gost3411Hash(material);
        utils::wipe(key_);
        utils::wipe(material_);
        key_ = std::move(key);
        material_ = material;
        ++generation_;
    }
    utils::wipe(material);
    return CurrentKey{withKey ? key_ : Bytes(), generation_};
}

std::optional<std::string> GostSettingsFileCipher::keyName() const {
    // Asked on every read of the file: the name alone, no copy of the key.
    return std::to_string(currentKey(false).generation);
}

Bytes GostSettingsFileCipher::crypt(const Bytes& data) const {
    if (data.empty()) {
        return {};
    }
    CurrentKey current = currentKey(true);
    Bytes output;
    try {
        // Counter mode combines the data with a key stream, so this one call both enciphers and
        // deciphers, and the length stays the same.
        output = icrypto::gost28147CtrCrypt(
            data, Bytes(kInitialVector.begin(), kInitialVector.end()), current.key);
    } catch (...) {
        utils::wipe(current.key);
        throw;
    }
    utils::wipe(current.key);
    return output;
}
