#include "common/bounded_json.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "common/filesys.h"
#include "common/json_moving_parse.h"

using nlohmann::json;

namespace {

[[noreturn]] void refuse(const char* what) {
    if (std::string_view(what) == "depth") {
        throw JsonBoundExceeded("JSON nested deeper than " + std::to_string(limits::kMaxJsonDepth) +
                                " levels");
    }
    throw JsonBoundExceeded("JSON with too many values for its size");
}

}  // namespace

std::optional<json> readBoundedJsonFile(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) {
        return std::nullopt;
    }
    const Bytes text = filesys::readFile(path, 0, limits::kMaxConfigFileBytes);
    try {
        return parseBoundedJson(
            std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    } catch (const std::exception& error) {
        throw filesys::ReadFileError(path, error.what());
    }
}

json parseBoundedJson(std::string_view text) {
    // Strings are moved out of the parser: a request whose one big member is
    // a document in hex holds that text once.
    const JsonReadLimits bounds{
        limits::kMaxJsonDepth,
        limits::kJsonValuesBase + text.size() / limits::kBodyBytesPerJsonValue, refuse};
    return parseJsonMovingStrings(text, bounds);
}

bool nestsDeeperThan(const json& value, size_t maxDepth) {
    std::vector<std::pair<const json*, size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [current, depth] = pending.back();
        pending.pop_back();
        if (!current->is_structured()) {
            continue;
        }
        if (depth + 1 > maxDepth) {
            return true;
        }
        for (const json& child : *current) {
            pending.emplace_back(&child, depth + 1);
        }
    }
    return false;
}
