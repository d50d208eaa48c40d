#include "signer/tokens/zembra_secrets.h"

#include <algorithm>
#include <optional>

#include "common/host_settings.h"
#include "common/registry_values.h"

namespace {

constexpr size_t kPinDigits = 6;
constexpr size_t kActivationDigits = 8;

std::string setting(const char* name, size_t digits, std::string_view fallback) {
    const std::optional<std::string> text =
        readRegistryString(RegistryRoot::CurrentUser, kHostSettingsKey, name);
    if (text && text->size() == digits &&
        std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return *text;
    }
    return std::string(fallback);
}

}  // namespace

ZembraSecrets ZembraSecrets::fromSettings() {
    return {setting(kZembraDefaultPinValue, kPinDigits, kZembraFactoryPin),
            setting(kZembraActivationCodeValue, kActivationDigits, kZembraFactoryActivationCode)};
}
