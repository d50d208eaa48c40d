#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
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
    // A number that changes whenever the constant or the user changes.
    std::optional<std::string> keyName() const override;

private:
    struct CurrentKey {
        Bytes key;
        uint64_t generation = 0;
    };

    // The key for the constant and user in force now. The digest is made
    // only when they changed since the last call: it costs more than
    // deciphering a settings file of ordinary size. Without withKey the key
    // is left out of the answer.
    CurrentKey currentKey(bool withKey) const;
    // The name of the effective user, looked up once per user id: the system
    // database is read anew on every lookup, and a user cannot be renamed
    // while it runs processes.
    std::string userName() const;

    mutable std::mutex mutex_;
    mutable Bytes material_;
    mutable Bytes key_;
    mutable uint64_t generation_ = 0;
    mutable bool userKnown_ = false;
    mutable uid_t userId_ = 0;
    mutable std::string userName_;
};
