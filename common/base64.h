#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace utils {

// RFC 4648 section 4: "A"–"Z", "a"–"z", "0"–"9", "+", "/".
extern const std::string base64Alphabet;
// RFC 4648 section 5: the same with "-" and "_" as the last two letters.
extern const std::string base64UrlAlphabet;

// Both encoders pad with "=" to a multiple of 4 characters.
std::string base64Encode(const uint8_t* data, std::size_t size);
std::string base64Encode(const Bytes& bytes);
std::string base64UrlEncode(const uint8_t* data, std::size_t size);
std::string base64UrlEncode(const Bytes& bytes);

// Strict decoders of the length given: padding is required, CR and LF are
// skipped anywhere before the padding, nothing may follow the padding, and the
// bits left over after the last byte must be zero. Any other byte (a blank, a
// NUL, a letter of the other alphabet) throws std::invalid_argument with the
// text of QS-0001. An empty text gives no bytes.
Bytes base64Decode(const char* text, std::size_t length);
Bytes base64Decode(std::string_view text);
Bytes base64UrlDecode(const char* text, std::size_t length);
Bytes base64UrlDecode(std::string_view text);

}  // namespace utils
