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

void throwInvalidStoulArgument() {
    throw std::invalid_argument(kInvalidStoulArgument);
}

void throwStoulOutOfRange() {
    throw std::out_of_range(kStoulOutOfRange);
}

}  // namespace rt
