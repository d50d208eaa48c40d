#include "panel/net/file_version.h"

#include <fstream>
#include <iterator>

#include "common/product_version.h"
#include "panel/widgets/panel_constants.h"

std::string fileVersion(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::vector<ReleaseVersion> versions = versionMarkersIn(bytes);
    if (versions.empty()) {
        return {};
    }
    const auto& [major, minor, patch, build] = versions.front();
    if (major == 0 && minor == 0 && patch == 0 && build == 0) {
        return std::string(panel::kNoValue);
    }
    return std::to_string(minor) + "." + std::to_string(patch) + "." + std::to_string(build);
}
