#pragma once

// Small pieces shared by the JSON converters of the command layer.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

// The low 8 bits of the integer value of a JSON number: a fraction is cut off
// toward zero and a boolean counts as 0 or 1. A value of another kind makes the
// JSON library throw its type error ("type must be number, but is …"); a
// fraction that is not finite or beyond 64 bits throws InvalidParam, since it
// has no integer value.
uint8_t lowByteOf(const nlohmann::json& number);

// The member key of params; null when params is no object or has no such
// member.
const nlohmann::json* findMember(const nlohmann::json& params, std::string_view key);

// Runs one step of a description that must not fail as a whole: whatever the
// step had not written when reading failed is simply left out.
template <typename Step>
void skipOnFailure(Step&& step) noexcept {
    try {
        step();
    } catch (...) {
    }
}
