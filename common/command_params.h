#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bytes.h"

// Reading command parameters and writing byte results. Byte strings travel in
// JSON as text in one of three formats, named by the request: "hex" (upper
// case out, either case in), "base64" and "base64UrlSafe" (both padded).
// Format names compare byte for byte. Errors of the JSON library and of the
// number conversions pass to the caller unchanged.

// Hex texts and byte strings longer than this are converted on several
// threads.
inline constexpr std::size_t kParallelHexThreshold = 0x100000;

// No bytes give the empty text whatever the format; otherwise an unknown
// format throws InvalidFormat (204).
std::string encodeBytes(const Bytes& bytes, std::string_view format);

// The empty text gives no bytes whatever the format; otherwise an unknown
// format throws InvalidFormat. Malformed text fails in the decoders with
// their own errors.
Bytes decodeBytes(const char* text, std::size_t length, std::string_view format);
Bytes decodeBytes(std::string_view text, std::string_view format);

// A JSON array of encodeBytes of each element, in order.
nlohmann::json encodeBytesList(const std::vector<Bytes>& list, std::string_view format);

// The byte parameter key of an object of parameters (anything else counts as
// not having it), decoded in the parameters' own "format" member when there
// is one, else in defaultFormat. A required parameter that is missing throws
// InvalidParam (203), one that decodes to nothing EmptyData (205); an optional
// one gives no bytes in both cases. A binary value is its bytes, decoded by
// the library's caller as it read the request (a page's JSON has none).
Bytes getBytesParam(const nlohmann::json& params, std::string_view key,
                    std::string_view defaultFormat, bool optional);

// Every text of an array, decoded in format (an empty text gives an empty
// byte string); a value that is not an array gives an empty list. An element
// that is not a text throws the JSON library's type error.
std::vector<Bytes> getBytesListParam(const nlohmann::json& value, std::string_view format);

// The integer parameter key. The member must exist (the JSON library's
// errors otherwise). A text is read as a decimal integer the way the C
// library reads one: leading white space and a sign are accepted and
// trailing characters ignored; no digits throw std::invalid_argument
// "invalid stoi argument", a value outside 32 bits std::out_of_range
// "stoi argument out of range". A number is converted to 32 bits (a
// fractional one truncated toward zero; one outside 32 bits is out of range
// as above); any other kind is the JSON library's type error.
int32_t getIntParam(const nlohmann::json& params, std::string_view key);

// The integer parameter key read strictly, for ids that name one thing: a
// JSON integer within 32 bits and nothing else. A text, a fraction, a
// boolean or a number outside 32 bits throws InvalidParam, as a missing
// member does.
int32_t getExactIntParam(const nlohmann::json& params, std::string_view key);

// An error number for the details of an error: "0x0", "0x12A", "0xFFFFFFFF".
std::string hexCode(uint32_t number);
