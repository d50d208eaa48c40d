#pragma once

// JSON text to a document, as nlohmann::json::parse reads it (same values,
// same errors), except that each string is moved out of the parser's buffer
// instead of copied: a request whose one big member is a document in hex
// then holds that text once, not twice.

#include <string_view>

#include <nlohmann/json.hpp>

// Limits of a text from outside: how deep containers nest and how many
// values (containers included) it holds. Checked as the parser reports them,
// before anything past a limit is built; past one, `onExceeded` is called
// with what was passed and must throw.
struct JsonReadLimits {
    size_t maxDepth;
    size_t maxValues;
    void (*onExceeded)(const char* what);
};

nlohmann::json parseJsonMovingStrings(std::string_view text);
nlohmann::json parseJsonMovingStrings(std::string_view text, const JsonReadLimits& limits);
