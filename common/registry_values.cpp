#include "common/registry_values.h"

#include <algorithm>
#include <charconv>

#include "platform/registry/registry_file.h"

std::optional<Bytes> readRegistryValue(RegistryRoot root, const std::string& subKey,
                                       const std::string& valueName) {
    if (root != RegistryRoot::CurrentUser) {
        return std::nullopt;
    }
    try {
        const auto text = platform::registry::readString(subKey, valueName);
        if (!text) {
            return std::nullopt;
        }
        Bytes bytes(text->begin(), text->end());
        bytes.push_back(0);
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> readRegistryString(RegistryRoot root, const std::string& subKey,
                                              const std::string& valueName) {
    const auto bytes = readRegistryValue(root, subKey, valueName);
    if (!bytes) {
        return std::nullopt;
    }
    const auto end = std::find(bytes->begin(), bytes->end(), uint8_t{0});
    return std::string(bytes->begin(), end);
}

std::optional<unsigned> readRegistryUnsigned(RegistryRoot root, const std::string& subKey,
                                             const std::string& valueName) {
    const std::optional<std::string> text = readRegistryString(root, subKey, valueName);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    unsigned number = 0;
    const char* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, number);
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return number;
}
