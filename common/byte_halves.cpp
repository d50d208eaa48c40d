#include "common/byte_halves.h"

#include <algorithm>

namespace utils {

Bytes reverseHalves(Bytes value) {
    const auto middle = value.begin() + static_cast<std::ptrdiff_t>(value.size() / 2);
    std::reverse(value.begin(), middle);
    std::reverse(middle, value.end());
    return value;
}

Bytes swapHalves(Bytes value) {
    std::rotate(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(value.size() / 2),
                value.end());
    return value;
}

}  // namespace utils
