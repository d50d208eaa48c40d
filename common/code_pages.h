#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace utils {

// The 33 capital Russian letters in cp1251, Ё after Е, then the 33 small ones,
// ё after е: 66 bytes.
extern const std::string cyrillicLetters;

// cp1251 is Windows-1251 with the byte 0x98 mapped to U+0098 and back, so every
// byte survives a round trip through UTF-16 or UTF-8.
std::u16string cp1251ToUtf16(const char* text, std::size_t length);
std::u16string cp1251ToUtf16(std::string_view text);
// A character that cp1251 lacks becomes "?", one per UTF-16 unit.
std::string utf16ToCp1251(const char16_t* text, std::size_t count);
std::string utf16ToCp1251(std::u16string_view text);

// Appends the code point's UTF-8 form. It must be a Unicode scalar value
// (at most U+10FFFF, no surrogate): the caller decides what stands for any
// other.
void appendUtf8(std::string& out, char32_t codePoint);

// A surrogate pair becomes one 4-byte sequence; a lone surrogate becomes
// U+FFFD.
std::string utf16ToUtf8(const char16_t* text, std::size_t count);
std::string utf16ToUtf8(std::u16string_view text);
// Characters above U+FFFF become surrogate pairs. Each ill-formed part of the
// input (a stray continuation byte, a cut-off sequence, an overlong form, an
// encoded surrogate, a value above U+10FFFF) becomes one U+FFFD, as Unicode
// recommends for maximal ill-formed subparts.
std::u16string utf8ToUtf16(const char* text, std::size_t length);
std::u16string utf8ToUtf16(std::string_view text);

// UTF-16 units as bytes high byte first (ASN.1 BMPString, and the password
// hashes of the key-store file and the tokens), no terminator; and back, an
// odd last byte dropped.
Bytes utf16ToBigEndian(std::u16string_view text);
std::u16string utf16FromBigEndian(const uint8_t* data, std::size_t size);

std::string cp1251ToUtf8(const char* text, std::size_t length);
std::string cp1251ToUtf8(std::string_view text);
std::string utf8ToCp1251(const char* text, std::size_t length);
std::string utf8ToCp1251(std::string_view text);

// True when the bytes are well-formed UTF-8 (sequences of 1 to 4 bytes, no
// overlong forms, no surrogates, nothing above U+10FFFF). Empty input is UTF-8.
bool isUtf8(const uint8_t* data, std::size_t size);
bool isUtf8(std::string_view text);
bool isUtf8(const Bytes& bytes);

// Text that came from outside, made safe to show in one line of a log or a
// reply: well-formed UTF-8 sequences stay, CR, LF and tab become "\r",
// "\n" and "\t", every other control byte and every byte that is not part
// of well-formed UTF-8 becomes "\xNN"; the text is cut after maxBytes of
// input, marked with " [cut]".
std::string printableText(std::string_view text, std::size_t maxBytes);

// True when any byte of the cp1251 text is a Russian letter.
bool containsCyrillic(const char* text, std::size_t length);
bool containsCyrillic(std::string_view text);

}  // namespace utils
