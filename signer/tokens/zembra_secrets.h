#pragma once

// The Zembra device's two factory values: the PIN a new device has (six
// digits) and the code that activates it (eight digits). They are settings,
// values of the host's registry key, so that devices issued with other
// values can be used; a value that is missing or not all digits of the
// right length gives the factory one. Never logged.

#include <string>
#include <string_view>

inline constexpr const char* kZembraDefaultPinValue = "ZembraDefaultPin";
inline constexpr const char* kZembraActivationCodeValue = "ZembraActivationCode";

// The factory values; the device simulator of the tests shares them.
inline constexpr std::string_view kZembraFactoryPin = "351806";
inline constexpr std::string_view kZembraFactoryActivationCode = "70491538";

struct ZembraSecrets {
    std::string defaultPin;
    std::string activationCode;

    // Read afresh from the settings.
    static ZembraSecrets fromSettings();
};
