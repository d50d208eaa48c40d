#include "common/code_pages.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "common/text_utils.h"

namespace utils {
namespace {

// Images of the bytes 0x80–0xBF; 0xC0–0xFF are А–я in order (U+0410–U+044F).
constexpr std::array<char16_t, 64> kCp1251Upper = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

constexpr std::array<char16_t, 256> makeCp1251ToUtf16() {
    std::array<char16_t, 256> table{};
    for (unsigned byte = 0; byte < 0x80; ++byte) {
        table[byte] = static_cast<char16_t>(byte);
    }
    for (unsigned byte = 0x80; byte < 0xC0; ++byte) {
        table[byte] = kCp1251Upper[byte - 0x80];
    }
    for (unsigned byte = 0xC0; byte < 0x100; ++byte) {
        table[byte] = static_cast<char16_t>(0x0410 + (byte - 0xC0));
    }
    return table;
}
constexpr auto kCp1251ToUtf16 = makeCp1251ToUtf16();

// The byte of every UTF-16 unit that cp1251 holds; 0 marks a unit it lacks
// (U+0000 itself is handled before the lookup).
constexpr std::array<uint8_t, 0x10000> makeUtf16ToCp1251() {
    std::array<uint8_t, 0x10000> table{};
    for (unsigned byte = 1; byte < 0x100; ++byte) {
        table[kCp1251ToUtf16[byte]] = static_cast<uint8_t>(byte);
    }
    return table;
}
constexpr auto kUtf16ToCp1251 = makeUtf16ToCp1251();

constexpr char kUnmappable = '?';
constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

namespace {

void appendUtf16(std::u16string& out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        out += static_cast<char16_t>(codePoint);
    } else {
        codePoint -= 0x10000;
        out += static_cast<char16_t>(0xD800 | (codePoint >> 10));
        out += static_cast<char16_t>(0xDC00 | (codePoint & 0x3FF));
    }
}

// One step through UTF-8: a well-formed sequence with its code point, or the
// length of the ill-formed part that starts here (at least one byte). Never
// reads at or past end.
struct Utf8Step {
    char32_t codePoint;
    std::size_t length;
    bool wellFormed;
};

Utf8Step nextUtf8(const unsigned char* p, const unsigned char* end) {
    const unsigned lead = p[0];
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    // The range of the second byte rules out overlong forms, surrogates and
    // values above U+10FFFF; later bytes are plain continuation bytes.
    std::size_t continuations;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    char32_t codePoint;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuations = 1;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuations = 2;
        codePoint = lead & 0x0F;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuations = 3;
        codePoint = lead & 0x07;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return {kReplacement, 1, false};
    }
    std::size_t length = 1;
    for (std::size_t i = 0; i < continuations; ++i, ++length) {
        if (p + length >= end) {
            return {kReplacement, length, false};
        }
        const unsigned next = p[length];
        if (next < low || next > high) {
            return {kReplacement, length, false};
        }
        codePoint = (codePoint << 6) | (next & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return {codePoint, length, true};
}

}  // namespace

const std::string cyrillicLetters = [] {
    std::string letters;
    for (const unsigned first : {0xC0u, 0xE0u}) {
        const unsigned yo = first == 0xC0 ? 0xA8 : 0xB8;
        for (unsigned byte = first; byte < first + 32; ++byte) {
            letters += static_cast<char>(byte);
            if (byte == first + 5) {  // Ё follows Е
                letters += static_cast<char>(yo);
            }
        }
    }
    return letters;
}();

std::u16string cp1251ToUtf16(const char* text, std::size_t length) {
    std::u16string out(length, u'\0');
    for (std::size_t i = 0; i < length; ++i) {
        out[i] = kCp1251ToUtf16[static_cast<unsigned char>(text[i])];
    }
    return out;
}

std::u16string cp1251ToUtf16(std::string_view text) {
    return cp1251ToUtf16(text.data(), text.size());
}

std::string utf16ToCp1251(const char16_t* text, std::size_t count) {
    std::string out(count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t unit = text[i];
        if (unit < 0x80) {
            out[i] = static_cast<char>(unit);
        } else {
            const uint8_t byte = kUtf16ToCp1251[unit];
            out[i] = byte != 0 ? static_cast<char>(byte) : kUnmappable;
        }
    }
    return out;
}

std::string utf16ToCp1251(std::u16string_view text) {
    return utf16ToCp1251(text.data(), text.size());
}

std::string utf16ToUtf8(const char16_t* text, std::size_t count) {
    std::string out;
    out.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        const char32_t unit = text[i];
        if (isHighSurrogate(unit) && i + 1 < count && isLowSurrogate(text[i + 1])) {
            const char32_t low = text[++i];
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
    return utf16ToUtf8(text.data(), text.size());
}

std::u16string utf8ToUtf16(const char* text, std::size_t length) {
    std::u16string out;
    out.reserve(length);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* end = p + length;
    while (p != end) {
        const Utf8Step step = nextUtf8(p, end);
        appendUtf16(out, step.codePoint);
        p += step.length;
    }
    return out;
}

std::u16string utf8ToUtf16(std::string_view text) {
    return utf8ToUtf16(text.data(), text.size());
}

namespace {

// Bytes copied between 16-bit units and memory are in the machine's order.
void toOrFromBigEndian(uint8_t* data, std::size_t size) {
    if constexpr (std::endian::native == std::endian::little) {
        swapBytePairs(data, size);
    }
}

}  // namespace

Bytes utf16ToBigEndian(std::u16string_view text) {
    Bytes bytes(text.size() * sizeof(char16_t));
    if (bytes.empty()) {
        return bytes;
    }
    std::memcpy(bytes.data(), text.data(), bytes.size());
    toOrFromBigEndian(bytes.data(), bytes.size());
    return bytes;
}

std::u16string utf16FromBigEndian(const uint8_t* data, std::size_t size) {
    std::u16string text(size / sizeof(char16_t), u'\0');
    if (text.empty()) {
        return text;
    }
    std::memcpy(text.data(), data, text.size() * sizeof(char16_t));
    toOrFromBigEndian(reinterpret_cast<uint8_t*>(text.data()), text.size() * sizeof(char16_t));
    return text;
}

std::string cp1251ToUtf8(const char* text, std::size_t length) {
    return utf16ToUtf8(cp1251ToUtf16(text, length));
}

std::string cp1251ToUtf8(std::string_view text) {
    return cp1251ToUtf8(text.data(), text.size());
}

std::string utf8ToCp1251(const char* text, std::size_t length) {
    return utf16ToCp1251(utf8ToUtf16(text, length));
}

std::string utf8ToCp1251(std::string_view text) {
    return utf8ToCp1251(text.data(), text.size());
}

bool isUtf8(const uint8_t* data, std::size_t size) {
    const uint8_t* end = data + size;
    while (data != end) {
        const Utf8Step step = nextUtf8(data, end);
        if (!step.wellFormed) {
            return false;
        }
        data += step.length;
    }
    return true;
}

bool isUtf8(std::string_view text) {
    return isUtf8(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool isUtf8(const Bytes& bytes) {
    return isUtf8(bytes.data(), bytes.size());
}

bool containsCyrillic(const char* text, std::size_t length) {
    // The letters are exactly 0xC0–0xFF, Ё and ё; testing the ranges needs no
    // global object, so it also works while the program is still starting.
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0xC0 || byte == 0xA8 || byte == 0xB8) {
            return true;
        }
    }
    return false;
}

bool containsCyrillic(std::string_view text) {
    return containsCyrillic(text.data(), text.size());
}

std::string printableText(std::string_view text, std::size_t maxBytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const std::size_t end = std::min(text.size(), maxBytes);
    std::string out;
    out.reserve(end + 8);
    std::size_t i = 0;
    while (i < end) {
        const auto byte = static_cast<uint8_t>(text[i]);
        if (byte >= 0x80) {
            const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            if (length > 1 && i + length <= end &&
                isUtf8(reinterpret_cast<const uint8_t*>(text.data() + i), length)) {
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
        } else if (byte >= 0x20 && byte != 0x7F) {
            out += static_cast<char>(byte);
            ++i;
            continue;
        }
        if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0x0F];
        }
        ++i;
    }
    if (end < text.size()) {
        out += " [cut]";
    }
    return out;
}

}  // namespace utils
