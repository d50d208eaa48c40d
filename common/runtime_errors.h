#pragma once

#include <cstdint>
#include <string>

// The original runtime words some of its standard errors differently from
// libstdc++, and callers (and the web page) see those words in error texts.
// These helpers throw the standard exception types with the texts the system
// has always shown.

namespace rt {

inline constexpr const char* kInvalidMapKey = "invalid map<K, T> key";
inline constexpr const char* kInvalidStoiArgument = "invalid stoi argument";
inline constexpr const char* kInvalidVectorSubscript = "invalid vector subscript";
inline constexpr const char* kStoiOutOfRange = "stoi argument out of range";
inline constexpr const char* kInvalidStoullArgument = "invalid stoull argument";
inline constexpr const char* kStoullOutOfRange = "stoull argument out of range";
inline constexpr const char* kInvalidStoulArgument = "invalid stoul argument";
inline constexpr const char* kStoulOutOfRange = "stoul argument out of range";

// std::out_of_range "invalid map<K, T> key".
[[noreturn]] void throwInvalidMapKey();
// std::invalid_argument "invalid stoi argument".
[[noreturn]] void throwInvalidStoiArgument();
// std::out_of_range "invalid vector subscript".
[[noreturn]] void throwInvalidVectorSubscript();
// std::invalid_argument "invalid stoul argument".
[[noreturn]] void throwInvalidStoulArgument();
// std::out_of_range "stoul argument out of range".
[[noreturn]] void throwStoulOutOfRange();

// std::stoi and std::stoull in base 10 (leading blanks skipped, reading stops
// at the first character that is no digit, stoull takes a minus sign as a
// wrap-around), failing with the texts above.
int stoi(const std::string& text);
uint64_t stoull(const std::string& text);

}  // namespace rt
