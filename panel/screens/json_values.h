#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

// How the screens read the records of the library and the host.
namespace screens {

// Null, or an empty object or array.
inline bool isEmptyValue(const nlohmann::json& value) {
    return value.is_null() || ((value.is_array() || value.is_object()) && value.empty());
}

// The member; null when the value is no object or has no such member.
inline nlohmann::json memberOf(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(name);
    return found == object.end() ? nlohmann::json() : *found;
}

// The element at index of an array; null outside it.
inline nlohmann::json itemAt(const nlohmann::json& items, int32_t index) {
    return index >= 0 && items.is_array() && static_cast<size_t>(index) < items.size()
               ? items[static_cast<size_t>(index)]
               : nlohmann::json();
}

}  // namespace screens
