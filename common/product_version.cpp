#include "common/product_version.h"

#include <charconv>
#include <optional>

namespace {

// Reads "a.b.c.d" followed by a NUL at the start of text.
std::optional<ReleaseVersion> readVersion(std::string_view text) {
    ReleaseVersion numbers{};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (size_t i = 0; i < numbers.size(); ++i) {
        const auto [next, error] = std::from_chars(at, end, numbers[i]);
        if (error != std::errc() || next == at) {
            return std::nullopt;
        }
        const char expected = i + 1 < numbers.size() ? '.' : '\0';
        if (next == end || *next != expected) {
            return std::nullopt;
        }
        at = next + 1;
    }
    return numbers;
}

}  // namespace

std::vector<ReleaseVersion> versionMarkersIn(std::string_view bytes) {
    std::vector<ReleaseVersion> versions;
    for (size_t at = bytes.find(kVersionMarkerPrefix); at != std::string_view::npos;
         at = bytes.find(kVersionMarkerPrefix, at + 1)) {
        if (const auto version = readVersion(bytes.substr(at + kVersionMarkerPrefix.size()))) {
            versions.push_back(*version);
        }
    }
    return versions;
}

std::string versionText(const ReleaseVersion& version) {
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
           std::to_string(version[2]) + "." + std::to_string(version[3]);
}
