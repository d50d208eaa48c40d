/*
 * Reduces a JSON number of whatever kind to one byte and looks up optional members without
 * throwing when the container is no object.
 */
#include "signer/commands/json_helpers.h"

#include <cmath>

#include "common/basic_exception.h"

uint8_t lowByteOf(const nlohmann::json& number) {
    if (number.is_number_float()) {
        // 2^63: beyond it (and for NaN) the conversion to an integer is undefined.
        constexpr double kLimit = 9223372036854775808.0;
        // The lower bound itself passes, since -2^63 fits int64_t. Going through int64_t keeps
        // negatives defined: -1.5 becomes -1, then 255.
        const double value = number.get<double>();
        if (!std::isfinite(value) || value >= kLimit || value < -kLimit) {
            throw InvalidParam();
        }
        return static_cast<uint8_t>(static_cast<int64_t>(value));
    }
    if (number.is_boolean()) {
        return number.get<bool>() ? 1 : 0;
    }
    if (number.is_number_unsigned()) {
        return static_cast<uint8_t>(number.get<uint64_t>());
    }
    return static_cast<uint8_t>(number.get<int64_t>());
}

const nlohmann::json* findMember(const nlohmann::json& params, std::string_view key) {
    if (!params.is_object()) {
        return nullptr;
    }
    const auto member = params.find(key);
    return member == params.end() ? nullptr : &*member;
}
