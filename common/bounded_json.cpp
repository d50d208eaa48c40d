#include "common/bounded_json.h"

#include <utility>
#include <vector>

using nlohmann::json;

json parseBoundedJson(std::string_view text) {
    const size_t maxValues = limits::kJsonValuesBase + text.size() / limits::kBodyBytesPerJsonValue;
    size_t values = 0;
    const json::parser_callback_t bound = [&values, maxValues](int depth, json::parse_event_t event,
                                                               json&) {
        const bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        // The depth handed to an opening event is that of its parent.
        if (opens && static_cast<size_t>(depth) >= limits::kMaxJsonDepth) {
            throw JsonBoundExceeded("JSON nested deeper than " +
                                    std::to_string(limits::kMaxJsonDepth) + " levels");
        }
        if ((opens || event == json::parse_event_t::value) && ++values > maxValues) {
            throw JsonBoundExceeded("JSON with too many values for its size");
        }
        return true;
    };
    return json::parse(text.begin(), text.end(), bound);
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
