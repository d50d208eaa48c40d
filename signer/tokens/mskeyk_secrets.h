#pragma once

// The three 8-byte secrets an MSKeyK card is issued with: the user PIN
// before one is set, the password of a free key reference, and the password
// of the card's certificate-issuing keys. They are settings (values of the
// host's registry key, 16 hexadecimal digits each), so that cards issued
// with other values can be used; a value that is missing or not 16 digits
// gives the default. Never logged.

#include "common/bytes.h"

struct MSKeyKSecrets {
    Bytes initialPin;
    Bytes defaultKeyPassword;
    Bytes issuingPassword;

    // Read afresh from the settings.
    static MSKeyKSecrets fromSettings();
};

inline constexpr const char* kMSKeyKInitialPinValue = "MSKeyKInitialPin";
inline constexpr const char* kMSKeyKKeyPasswordValue = "MSKeyKKeyPassword";
inline constexpr const char* kMSKeyKIssuingPasswordValue = "MSKeyKIssuingPassword";
