#include "common/base64.h"

#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "common/message_catalog.h"

namespace utils {
namespace {

constexpr char kStandardLetters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr int32_t kNotBase64 = -1;
constexpr int32_t kLineBreak = -2;
// Set in every entry of the quad tables that is not a letter; no sum of four
// letter entries reaches it.
constexpr uint32_t kNotLetterBits = 0xFF000000u;

// Everything one alphabet needs, fixed at compile time. The encoder emits two
// letters per 12 input bits; the decoder looks up four characters at once in
// tables that already hold each letter's bits at its place in the 24-bit group.
struct Base64Tables {
    std::array<std::array<char, 2>, 4096> letterPairs{};
    std::array<char, 64> letters{};
    std::array<int32_t, 256> values{};
    std::array<std::array<uint32_t, 256>, 4> quad{};
};

constexpr Base64Tables makeTables(const char (&alphabet)[65]) {
    Base64Tables tables;
    for (std::size_t i = 0; i < 64; ++i) {
        tables.letters[i] = alphabet[i];
    }
    for (std::size_t bits = 0; bits < 4096; ++bits) {
        tables.letterPairs[bits] = {alphabet[bits >> 6], alphabet[bits & 0x3F]};
    }
    for (auto& value : tables.values) {
        value = kNotBase64;
    }
    tables.values['\n'] = kLineBreak;
    tables.values['\r'] = kLineBreak;
    for (auto& place : tables.quad) {
        for (auto& entry : place) {
            entry = kNotLetterBits;
        }
    }
    for (std::size_t i = 0; i < 64; ++i) {
        const auto c = static_cast<unsigned char>(alphabet[i]);
        tables.values[c] = static_cast<int32_t>(i);
        for (std::size_t place = 0; place < 4; ++place) {
            tables.quad[place][c] = static_cast<uint32_t>(i) << (18 - 6 * place);
        }
    }
    return tables;
}

constexpr Base64Tables kStandardTables = makeTables(kStandardLetters);
constexpr Base64Tables kUrlTables = makeTables(kUrlLetters);

[[noreturn]] void throwNotBase64() {
    throw std::invalid_argument(baseMessages.text("QS-0001"));
}

uint64_t loadBigEndian64(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    if constexpr (std::endian::native == std::endian::little) {
        word = __builtin_bswap64(word);
    }
    return word;
}

// Writes the 64-bit word most significant byte first.
void storeBigEndian64(uint8_t* p, uint64_t word) {
    if constexpr (std::endian::native == std::endian::little) {
        word = __builtin_bswap64(word);
    }
    std::memcpy(p, &word, sizeof(word));
}

void putPair(char* out, const Base64Tables& tables, uint64_t bits) {
    std::memcpy(out, tables.letterPairs[bits & 0xFFF].data(), 2);
}

std::string encode(const uint8_t* data, std::size_t size, const Base64Tables& tables) {
    std::string text(4 * ((size + 2) / 3), '\0');
    char* out = text.data();
    std::size_t i = 0;
    // Six bytes at a time out of one 8-byte load.
    for (; size - i >= 8; i += 6, out += 8) {
        const uint64_t word = loadBigEndian64(data + i);
        putPair(out, tables, word >> 52);
        putPair(out + 2, tables, word >> 40);
        putPair(out + 4, tables, word >> 28);
        putPair(out + 6, tables, word >> 16);
    }
    for (; size - i >= 3; i += 3, out += 4) {
        const uint32_t group =
            (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        putPair(out, tables, group >> 12);
        putPair(out + 2, tables, group);
    }
    if (size - i == 1) {
        const uint32_t group = uint32_t{data[i]} << 4;
        putPair(out, tables, group);
        out[2] = '=';
        out[3] = '=';
    } else if (size - i == 2) {
        const uint32_t group = (uint32_t{data[i]} << 10) | (uint32_t{data[i + 1]} << 2);
        putPair(out, tables, group >> 6);
        out[2] = tables.letters[group & 0x3F];
        out[3] = '=';
    }
    return text;
}

uint32_t lookUpQuad(const Base64Tables& tables, const unsigned char* in) {
    return tables.quad[0][in[0]] | tables.quad[1][in[1]] | tables.quad[2][in[2]] |
           tables.quad[3][in[3]];
}

Bytes decode(const char* text, std::size_t length, const Base64Tables& tables) {
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    // The fast loop writes 8 bytes for every 6 it decodes.
    constexpr std::size_t kSlack = 8;
    Bytes bytes(length / 4 * 3 + kSlack);
    uint8_t* out = bytes.data();

    std::size_t pos = 0;
    std::size_t skipped = 0;    // CR and LF bytes passed over
    uint32_t pending = 0;       // bits of the letters not yet written out
    unsigned pendingCount = 0;  // how many letters those are (0–3)
    for (;;) {
        if (pendingCount == 0) {
            // Whole groups of letters, as long as no line break or padding comes.
            for (; length - pos >= 8; pos += 8, out += 6) {
                const uint32_t first = lookUpQuad(tables, in + pos);
                const uint32_t second = lookUpQuad(tables, in + pos + 4);
                if ((first | second) & kNotLetterBits) {
                    break;
                }
                storeBigEndian64(out, (uint64_t{first} << 40) | (uint64_t{second} << 16));
            }
        }
        if (pos == length) {
            break;
        }
        const int32_t value = tables.values[in[pos]];
        if (value == kLineBreak) {
            ++skipped;
        } else if (value >= 0) {
            pending = (pending << 6) | static_cast<uint32_t>(value);
            if (++pendingCount == 4) {
                out[0] = static_cast<uint8_t>(pending >> 16);
                out[1] = static_cast<uint8_t>(pending >> 8);
                out[2] = static_cast<uint8_t>(pending);
                out += 3;
                pending = 0;
                pendingCount = 0;
            }
        } else {
            break;
        }
        ++pos;
    }

    // A last group of 2 or 3 letters carries 1 or 2 bytes; its spare bits must be zero.
    switch (pendingCount) {
        case 0:
            break;
        case 2:
            if (pending & 0x0F) {
                throwNotBase64();
            }
            *out++ = static_cast<uint8_t>(pending >> 4);
            break;
        case 3:
            if (pending & 0x03) {
                throwNotBase64();
            }
            *out++ = static_cast<uint8_t>(pending >> 10);
            *out++ = static_cast<uint8_t>(pending >> 2);
            break;
        default:
            throwNotBase64();
    }

    std::size_t padding = 0;
    while (pos < length && in[pos] == '=') {
        ++pos;
        ++padding;
    }
    if (pos != length || padding > 3 || (length - skipped) % 4 != 0) {
        throwNotBase64();
    }
    bytes.resize(static_cast<std::size_t>(out - bytes.data()));
    return bytes;
}

}  // namespace

const std::string base64Alphabet = kStandardLetters;
const std::string base64UrlAlphabet = kUrlLetters;

std::string base64Encode(const uint8_t* data, std::size_t size) {
    return encode(data, size, kStandardTables);
}

std::string base64Encode(const Bytes& bytes) {
    return base64Encode(bytes.data(), bytes.size());
}

std::string base64UrlEncode(const uint8_t* data, std::size_t size) {
    return encode(data, size, kUrlTables);
}

std::string base64UrlEncode(const Bytes& bytes) {
    return base64UrlEncode(bytes.data(), bytes.size());
}

Bytes base64Decode(const char* text, std::size_t length) {
    return decode(text, length, kStandardTables);
}

Bytes base64Decode(std::string_view text) {
    return base64Decode(text.data(), text.size());
}

Bytes base64UrlDecode(const char* text, std::size_t length) {
    return decode(text, length, kUrlTables);
}

Bytes base64UrlDecode(std::string_view text) {
    return base64UrlDecode(text.data(), text.size());
}

}  // namespace utils
