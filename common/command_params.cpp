#include "common/command_params.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "common/base64.h"
#include "common/basic_exception.h"
#include "common/hex.h"
#include "common/json_keys.h"
#include "common/runtime_errors.h"

namespace {

int32_t parseDecimal(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin) {
        rt::throwInvalidStoiArgument();
    }
    if (errno == ERANGE || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
        throw std::out_of_range(rt::kStoiOutOfRange);
    }
    return static_cast<int32_t>(value);
}

int32_t truncateToInt32(double value) {
    const double truncated = std::trunc(value);
    // Converting a value outside the range would be undefined.
    if (!std::isfinite(truncated) || truncated < std::numeric_limits<int32_t>::min() ||
        truncated > std::numeric_limits<int32_t>::max()) {
        throw std::out_of_range(rt::kStoiOutOfRange);
    }
    return static_cast<int32_t>(truncated);
}

}  // namespace

std::string encodeBytes(const Bytes& bytes, std::string_view format) {
    if (bytes.empty()) {
        return {};
    }
    if (format == jsonkey::byte_format::kHex) {
        return bytes.size() > kParallelHexThreshold ? utils::toHexParallel(bytes)
                                                    : utils::toHex(bytes);
    }
    if (format == jsonkey::byte_format::kBase64) {
        return utils::base64Encode(bytes);
    }
    if (format == jsonkey::byte_format::kBase64UrlSafe) {
        return utils::base64UrlEncode(bytes);
    }
    throw InvalidFormat(format);
}

Bytes decodeBytes(const char* text, std::size_t length, std::string_view format) {
    if (length == 0) {
        return {};
    }
    if (format == jsonkey::byte_format::kHex) {
        return length > kParallelHexThreshold ? utils::fromHexParallel(text, length)
                                              : utils::fromHex(text, length);
    }
    if (format == jsonkey::byte_format::kBase64) {
        return utils::base64Decode(text, length);
    }
    if (format == jsonkey::byte_format::kBase64UrlSafe) {
        return utils::base64UrlDecode(text, length);
    }
    throw InvalidFormat(format);
}

Bytes decodeBytes(std::string_view text, std::string_view format) {
    return decodeBytes(text.data(), text.size(), format);
}

nlohmann::json encodeBytesList(const std::vector<Bytes>& list, std::string_view format) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& bytes : list) {
        array.push_back(encodeBytes(bytes, format));
    }
    return array;
}

Bytes getBytesParam(const nlohmann::json& params, std::string_view key,
                    std::string_view defaultFormat, bool optional) {
    Bytes bytes;
    bool present = false;
    if (params.is_object()) {
        const auto member = params.find(key);
        if (member != params.end()) {
            present = true;
            if (member->is_binary()) {
                // Bytes its caller decoded as it read the request (a page's
                // JSON never holds such a value).
                bytes = static_cast<const Bytes&>(member->get_binary());
                if (bytes.empty() && !optional) {
                    throw EmptyData();
                }
                return bytes;
            }
            if (!member->is_string()) {
                (void)member->get<std::string>();  // the JSON library's type error
            }
            // Decoded from the parsed text itself: a document's text is big.
            const std::string& text = member->get_ref<const std::string&>();
            std::string format(defaultFormat);
            const auto formatMember = params.find(jsonkey::byte_format::kFormat);
            if (formatMember != params.end()) {
                format = formatMember->get<std::string>();
            }
            bytes = decodeBytes(text, format);
        }
    }
    if (!present && !optional) {
        throw InvalidParam();
    }
    if (bytes.empty() && !optional) {
        throw EmptyData();
    }
    return bytes;
}

std::vector<Bytes> getBytesListParam(const nlohmann::json& value, std::string_view format) {
    std::vector<Bytes> list;
    if (!value.is_array()) {
        return list;
    }
    list.reserve(value.size());
    for (const auto& element : value) {
        list.push_back(decodeBytes(element.get<std::string>(), format));
    }
    return list;
}

int32_t getIntParam(const nlohmann::json& params, std::string_view key) {
    const auto& member = params.at(key);
    if (member.is_string()) {
        return parseDecimal(member.get<std::string>());
    }
    if (member.is_number_float()) {
        return truncateToInt32(member.get<double>());
    }
    if (!member.is_number()) {
        // The JSON library would take a boolean as 0 or 1.
        throw nlohmann::json::type_error::create(
            302, std::string("type must be number, but is ") + member.type_name(), &member);
    }
    // Integers keep their low 32 bits.
    return member.get<int32_t>();
}

int32_t getExactIntParam(const nlohmann::json& params, std::string_view key) {
    const auto member = params.find(key);
    if (member == params.end()) {
        throw InvalidParam();
    }
    if (member->is_number_unsigned()) {
        const auto number = member->get<uint64_t>();
        if (number <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            return static_cast<int32_t>(number);
        }
    } else if (member->is_number_integer()) {
        const auto number = member->get<int64_t>();
        if (number >= std::numeric_limits<int32_t>::min() &&
            number <= std::numeric_limits<int32_t>::max()) {
            return static_cast<int32_t>(number);
        }
    }
    throw InvalidParam();
}

std::string hexCode(uint32_t number) {
    if (number == 0) {
        return "0x0";
    }
    return "0x" + utils::numberToHex(number, 4, false);
}
