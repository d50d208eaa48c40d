#include "panel/app/file_version.h"

#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>

#include "common/product_version.h"
#include "panel/app/panel_constants.h"

namespace {

// Reads "a.b.c.d" followed by a NUL at text; none when the bytes there are not
// four decimal numbers of that form.
std::optional<std::array<uint32_t, 4>> readVersion(std::string_view text) {
    std::array<uint32_t, 4> numbers{};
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

std::string fileVersion(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (size_t at = bytes.find(kVersionMarkerPrefix); at != std::string::npos;
         at = bytes.find(kVersionMarkerPrefix, at + 1)) {
        const auto version =
            readVersion(std::string_view(bytes).substr(at + kVersionMarkerPrefix.size()));
        if (!version) {
            continue;
        }
        const auto& [major, minor, patch, build] = *version;
        if (major == 0 && minor == 0 && patch == 0 && build == 0) {
            return std::string(panel::kNoValue);
        }
        return std::to_string(minor) + "." + std::to_string(patch) + "." + std::to_string(build);
    }
    return {};
}
