#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The escaping that keeps JSON text on one line of the settings file and that
// the threat-detector module applies to its answers. Eight characters have a
// two-character escape: backslash, slash, double quote, line feed, tab,
// backspace, form feed and carriage return. Nothing else is touched: other
// control characters and bytes from 0x80 up pass unchanged, and no Unicode
// escape is ever written or read.
namespace utils {

std::string escapeString(const char* text, std::size_t length);
std::string escapeString(std::string_view text);

// Left to right: a pair that is one of the eight escapes becomes its
// character; any other byte (a backslash before another character included)
// is copied. unescapeString(escapeString(t)) == t for every t.
std::string unescapeString(const char* text, std::size_t length);
std::string unescapeString(std::string_view text);

}  // namespace utils
