#include "common/bounded_json.h"

#include "common/json_moving_parse.h"

#include <utility>
#include <vector>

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
