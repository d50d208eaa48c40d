#include "common/text_utils.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "common/secure_wipe.h"

namespace utils {
namespace {

bool isTrimmed(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x01 && byte <= 0x20;
}

// ASCII only, independent of the process locale.
char asciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string trim(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isTrimmed(text[begin])) {
        ++begin;
    }
    while (end > begin && isTrimmed(text[end - 1])) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> split(std::string_view text, char delimiter, bool trimParts, bool unique) {
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(delimiter, start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view part = text.substr(start, end - start);
        std::string trimmed = trim(part);
        if (!trimmed.empty()) {
            std::string kept = trimParts ? std::move(trimmed) : std::string(part);
            if (!unique || std::find(result.begin(), result.end(), kept) == result.end()) {
                result.push_back(std::move(kept));
            }
        }
        start = end + 1;
    }
    return result;
}

std::map<std::string, std::string> parseKeyValueLines(std::string_view text, char delimiter,
                                                      bool trimBoth) {
    std::map<std::string, std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const size_t at = line.find(delimiter);
        if (line.empty() || at == std::string_view::npos) {
            continue;
        }
        std::string key(line.substr(0, at));
        std::string value(line.substr(at + 1));
        if (trimBoth) {
            key = trim(key);
            value = trim(value);
        }
        result.insert_or_assign(std::move(key), std::move(value));
    }
    return result;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return suffix.size() <= text.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string toUpper(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), asciiUpper);
    return result;
}

std::string toLower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), asciiLower);
    return result;
}

bool toBool(std::string_view text) {
    return toLower(trim(text)) == "true";
}

const char* boolToString(bool value) {
    return value ? "true" : "false";
}

std::string padLeft(std::string_view text, size_t width) {
    if (text.size() >= width) {
        return std::string(text);
    }
    return std::string(width - text.size(), '0') + std::string(text);
}

Bytes trimLeadingZeros(const Bytes& bytes) {
    const auto first = std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
    return Bytes(first, bytes.end());
}

void swapBytePairs(uint8_t* data, size_t length) {
    if (data == nullptr) {
        return;
    }
    for (size_t i = 0; i + 1 < length; i += 2) {
        std::swap(data[i], data[i + 1]);
    }
}

void wipe(Bytes& bytes) {
    wipeMemory(bytes.data(), bytes.size());
    bytes.clear();
}

void wipe(std::string& text) {
    wipeMemory(text.data(), text.size());
    text.clear();
}

void wipe(std::u16string& text) {
    wipeMemory(text.data(), text.size() * sizeof(char16_t));
    text.clear();
}

std::string bytesToString(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::u16string unitsToU16String(const uint16_t* begin, const uint16_t* end) {
    return std::u16string(begin, end);
}

Bytes stringToBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::string currentTimeString(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[256] = {};
    const size_t length = std::strftime(buffer, sizeof(buffer), format, &local);
    return std::string(buffer, length);
}

std::string currentUserName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_name == nullptr) {
        throw std::runtime_error("get user name error");
    }
    return found->pw_name;
}

}  // namespace utils
