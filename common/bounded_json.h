#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/request_limits.h"

// JSON from outside the process, read with bounds: a text nested deeper than
// limits::kMaxJsonDepth, or with more values than its size allows, is
// refused before it is built, so neither the parser's result nor any later
// recursive walk (the serializer) can take the stack or the memory.

// A bound of the JSON reader was passed.
class JsonBoundExceeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses text strictly (one complete JSON value). Throws the JSON library's
// parse error for text that is not JSON and JsonBoundExceeded for too deep a
// text or too many values for its size.
nlohmann::json parseBoundedJson(std::string_view text);

// A configuration file read as page input is: only a regular file (a pipe
// or device in its place is refused without waiting for it), at most
// limits::kMaxConfigFileBytes, parsed with parseBoundedJson. None when the
// file does not exist; every other failure throws filesys::FileIOError,
// whose message names the file.
std::optional<nlohmann::json> readBoundedJsonFile(const std::string& path);

// True when value nests deeper than maxDepth levels (a scalar is level 0, an
// empty array or object level 1). Walks without recursion.
bool nestsDeeperThan(const nlohmann::json& value, size_t maxDepth);
