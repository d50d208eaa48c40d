#pragma once

#include <string_view>

#include "common/bytes.h"
#include "common/settings_store.h"

// The cipher of the per-user settings file: GOST 28147-89 in counter mode
// under the GOST R 34.11-94 digest of a 32-byte constant followed by the
// user's name. The library and the control panel share it, so both programs
// must see the same constant.

// The registry value, under the host's key, that replaces the built-in
// constant: 64 hex digits. When it is not set the built-in value is used.
inline constexpr const char* kSettingsKeyValue = "SettingsFileKey";

// The 32-byte constant in force: the registry value, else the built-in one.
// A value that is set but is not 64 hex digits throws std::runtime_error: a
// guessed key would read the file as garbage.
Bytes settingsKeyConstant();

class GostSettingsFileCipher : public SettingsFileCipher {
public:
    // Empty input gives empty output without making a key. Throws
    // std::runtime_error "get user name error" when the user is unknown.
    Bytes crypt(const Bytes& data) const override;
};
