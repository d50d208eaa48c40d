#pragma once

// JSON text to a document, as nlohmann::json::parse reads it (same values,
// same errors), except that each string is moved out of the parser's buffer
// instead of copied: a request whose one big member is a document in hex
// then holds that text once, not twice.

#include <string_view>

#include <nlohmann/json.hpp>

nlohmann::json parseJsonMovingStrings(std::string_view text);
