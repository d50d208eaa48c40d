#pragma once

// Hex texts as the published vectors write them (blanks between groups,
// either case) for the tests of this folder.

#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/hex.h"
#include "common/text_utils.h"

namespace testhex {

inline Bytes fromHex(std::string_view hex) {
    std::string digits;
    for (char c : hex) {
        if (c != ' ') {
            digits.push_back(c);
        }
    }
    return utils::fromHex(digits);
}

inline std::string toHex(const Bytes& bytes) {
    return utils::toLower(utils::toHex(bytes));
}

inline Bytes ascii(std::string_view text) {
    return utils::stringToBytes(text);
}

}  // namespace testhex
