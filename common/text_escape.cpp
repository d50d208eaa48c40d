#include "common/text_escape.h"

#include <array>
#include <utility>

namespace utils {
namespace {

// (character, letter after the backslash), in the order the escapes are tried.
constexpr std::array<std::pair<char, char>, 8> kEscapes{{
    {'\\', '\\'},
    {'/', '/'},
    {'"', '"'},
    {'\n', 'n'},
    {'\t', 't'},
    {'\b', 'b'},
    {'\f', 'f'},
    {'\r', 'r'},
}};

}  // namespace

std::string escapeString(const char* text, std::size_t length) {
    std::string escaped;
    escaped.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        bool replaced = false;
        for (const auto& [character, letter] : kEscapes) {
            if (c == character) {
                escaped += '\\';
                escaped += letter;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            escaped += c;
        }
    }
    return escaped;
}

std::string escapeString(std::string_view text) {
    return escapeString(text.data(), text.size());
}

std::string unescapeString(const char* text, std::size_t length) {
    std::string plain;
    plain.reserve(length);
    std::size_t i = 0;
    while (i < length) {
        if (text[i] == '\\' && i + 1 < length) {
            bool replaced = false;
            for (const auto& [character, letter] : kEscapes) {
                if (text[i + 1] == letter) {
                    plain += character;
                    replaced = true;
                    break;
                }
            }
            if (replaced) {
                i += 2;
                continue;
            }
        }
        plain += text[i];
        ++i;
    }
    return plain;
}

std::string unescapeString(std::string_view text) {
    return unescapeString(text.data(), text.size());
}

}  // namespace utils
