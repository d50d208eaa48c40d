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

void throwBadLocaleName() {
    throw std::runtime_error(kBadLocaleName);
}

int stoi(const std::string& text) {
    try {
        return std::stoi(text);
    } catch (const std::invalid_argument&) {
        throwInvalidStoiArgument();
    } catch (const std::out_of_range&) {
        throw std::out_of_range(kStoiOutOfRange);
    }
}

uint64_t stoull(const std::string& text) {
    try {
        return std::stoull(text, nullptr, 10);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(kInvalidStoullArgument);
    } catch (const std::out_of_range&) {
        throw std::out_of_range(kStoullOutOfRange);
    }
}

}  // namespace rt
