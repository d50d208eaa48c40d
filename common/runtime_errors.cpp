/*
 * Turns failures into standard exceptions that carry the texts of the header. The two conversions
 * let the standard library parse, then replace its exception with one of the same type, so
 * handlers that catch by type still work.
 */
#include "common/runtime_errors.h"

#include <stdexcept>

namespace rt {

void throwInvalidMapKey() {
    throw std::out_of_range(kInvalidMapKey);
}

void throwInvalidStoiArgument() {
    throw std::invalid_argument(kInvalidStoiArgument);
}

void throwInvalidVectorSubscript() {
    throw std::out_of_range(kInvalidVectorSubscript);
}

int stoi(const std::string& text) {
    try {
        // "12ab" gives 12; "" and "ab" hold no leading number and end in the first handler.
        return std::stoi(text);
    } catch (const std::invalid_argument&) {
        throwInvalidStoiArgument();
    } catch (const std::out_of_range&) {
        throw std::out_of_range(kStoiOutOfRange);
    }
}

uint64_t stoull(const std::string& text) {
    try {
        // "-1" comes back as 18446744073709551615, while "18446744073709551616" is one past the
        // range and ends in the second handler.
        return std::stoull(text, nullptr, 10);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(kInvalidStoullArgument);
    } catch (const std::out_of_range&) {
        throw std::out_of_range(kStoullOutOfRange);
    }
}

void throwInvalidStoulArgument() {
    throw std::invalid_argument(kInvalidStoulArgument);
}

void throwStoulOutOfRange() {
    throw std::out_of_range(kStoulOutOfRange);
}

}  // namespace rt
