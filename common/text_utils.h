#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace utils {

// Removes the bytes 0x01–0x20 from both ends; NUL and every other byte stay.
std::string trim(std::string_view text);

// Parts between delimiters; empty and blank parts are always dropped. With
// trimParts the trimmed part is kept, else the part as it was. With unique a
// part equal to an earlier one is dropped.
std::vector<std::string> split(std::string_view text, char delimiter, bool trimParts, bool unique);

// "key<delimiter>value" lines split at "\n" and at the first delimiter; lines
// without it are skipped and a later key wins.
std::map<std::string, std::string> parseKeyValueLines(std::string_view text, char delimiter,
                                                      bool trimBoth);

bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);

// Byte by byte through the C library in the "C" locale: only ASCII letters change.
std::string toUpper(std::string_view text);
std::string toLower(std::string_view text);

// True only for "true" in any case, after trimming.
bool toBool(std::string_view text);
const char* boolToString(bool value);

// The text preceded by "0" characters up to width.
std::string padLeft(std::string_view text, size_t width);

Bytes trimLeadingZeros(const Bytes& bytes);

// Swaps the two bytes of every 16-bit unit; an odd last byte stays.
void swapBytePairs(uint8_t* data, size_t length);

// Overwrites every byte with zero (wipeMemory, which the compiler cannot
// drop), then empties the container.
void wipe(Bytes& bytes);
void wipe(std::string& text);
void wipe(std::u16string& text);

std::string bytesToString(const Bytes& bytes);
// 16-bit units taken as they are into a UTF-16 text.
std::u16string unitsToU16String(const uint16_t* begin, const uint16_t* end);
Bytes stringToBytes(std::string_view text);

// The current local time formatted with strftime.
std::string currentTimeString(const char* format);

// The name of the user the process runs as; throws std::runtime_error
// "get user name error" when it cannot be found.
std::string currentUserName();

}  // namespace utils
