#include "signer/commands/settings_file_cipher.h"

#include <array>
#include <stdexcept>

#include "common/hex.h"
#include "common/host_settings.h"
#include "common/registry.h"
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
        constant.clear();
    }
    if (constant.size() != kBuiltInKeyConstant.size()) {
        throw std::runtime_error(std::string("the registry value \"") + kSettingsKeyValue +
                                 "\" is not 64 hex digits");
    }
    return constant;
}

Bytes GostSettingsFileCipher::crypt(const Bytes& data) const {
    if (data.empty()) {
        return {};
    }
    Bytes material = settingsKeyConstant();
    const std::string user = utils::currentUserName();
    material.insert(material.end(), user.begin(), user.end());
    Bytes key = icrypto::gost3411Hash(material);
    utils::wipe(material);
    Bytes output;
    try {
        output = icrypto::gost28147CtrCrypt(
            data, Bytes(kInitialVector.begin(), kInitialVector.end()), key);
    } catch (...) {
        utils::wipe(key);
        throw;
    }
    utils::wipe(key);
    return output;
}
