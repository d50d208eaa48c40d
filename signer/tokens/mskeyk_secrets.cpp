/*
 * Builds the card's three issue secrets from the host's registry settings. Each value is looked up
 * on its own, so an unusable one falls back to its default without touching the other two.
 */
#include "signer/tokens/mskeyk_secrets.h"

#include <optional>
#include <string>
#include <string_view>

#include "common/hex.h"
#include "common/host_settings.h"
#include "common/registry_values.h"

namespace {

constexpr size_t kSecretSize = 8;

// The values the cards leave the factory with.
constexpr std::string_view kDefaultInitialPin = "3132333435363738";
constexpr std::string_view kDefaultKeyPassword = "3030303030303030";
constexpr std::string_view kDefaultIssuingPassword = "4953535545435631";

Bytes setting(const char* name, std::string_view fallback) {
    const std::optional<std::string> text =
        readRegistryString(RegistryRoot::CurrentUser, kHostSettingsKey, name);
    if (text) {
        try {
            Bytes value = utils::fromHex(*text);
            // A text that decodes to another length ends at the default just as one that makes
            // fromHex throw: 14 digits give 7 bytes, which is not 8.
            if (value.size() == kSecretSize) {
                return value;
            }
        } catch (const std::exception&) {
        }
    }
    return utils::fromHex(fallback);
}

}  // namespace

MSKeyKSecrets MSKeyKSecrets::fromSettings() {
    return {setting(kMSKeyKInitialPinValue, kDefaultInitialPin),
            setting(kMSKeyKKeyPasswordValue, kDefaultKeyPassword),
            setting(kMSKeyKIssuingPasswordValue, kDefaultIssuingPassword)};
}
