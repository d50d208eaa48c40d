#include "signer/commands/file_store_names.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace file_store_names {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One decoded character and the bytes it took; nothing for a byte that
// starts no well-formed UTF-8 sequence.
struct Decoded {
    std::optional<char32_t> code;
    size_t length = 1;
};

Decoded decodeAt(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    char32_t code = 0;
    if (lead < 0x80) {
        return {lead, 1};
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
    } else {
        return {};
    }
    if (at + length > text.size()) {
        return {};
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return {};
        }
        code = (code << 6) | (byte(i) & 0x3F);
    }
    return {code, length};
}

bool isBidiControl(char32_t code) {
    return code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

bool isInvisible(char32_t code) {
    return (code >= 0x200B && code <= 0x200D) || code == 0x2060 || code == 0xFEFF || code == 0x00AD;
}

// What a look-alike reads as; nothing for a character that stands for itself.
std::optional<std::string_view> lookOf(char32_t code) {
    switch (code) {
        case 0x2024:  // one dot leader
        case 0xFE52:  // small full stop
        case 0xFF0E:  // fullwidth full stop
            return ".";
        case 0x2025:  // two dot leader
            return "..";
        case 0x2026:  // horizontal ellipsis
            return "...";
        case 0x00A0:  // no-break space
        case 0x2007:  // figure space
        case 0x202F:  // narrow no-break space
        case 0x3000:  // ideographic space
            return " ";
        default:
            return std::nullopt;
    }
}

}  // namespace

std::string withBidiControlsNeutralised(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const Decoded decoded = decodeAt(text, at);
        if (decoded.code && isBidiControl(*decoded.code)) {
            shown += kReplacement;
        } else {
            shown.append(text.substr(at, decoded.length));
        }
        at += decoded.length;
    }
    return shown;
}

std::string comparable(std::string_view name) {
    std::string folded;
    folded.reserve(name.size());
    for (size_t at = 0; at < name.size();) {
        const Decoded decoded = decodeAt(name, at);
        const std::string_view bytes = name.substr(at, decoded.length);
        at += decoded.length;
        if (!decoded.code) {
            folded += bytes;
            continue;
        }
        const char32_t code = *decoded.code;
        if (isInvisible(code)) {
            continue;
        }
        if (const auto look = lookOf(code)) {
            folded += *look;
        } else if (code >= 0xFF01 && code <= 0xFF5E) {
            folded += static_cast<char>(code - 0xFF01 + 0x21);
        } else {
            folded += bytes;
        }
    }
    std::transform(folded.begin(), folded.end(), folded.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return folded;
}

bool isRefusedPart(std::string_view part) {
    const std::string folded = comparable(part);
    if (folded.empty() || folded.front() == '.' || folded.back() == '.' || folded.back() == ' ' ||
        folded.back() == '\t') {
        return true;
    }
    return std::any_of(folded.begin(), folded.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace file_store_names
