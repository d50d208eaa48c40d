/*
 * Zeroes buffers that held secrets, and compares two buffers without stopping at the first
 * difference.
 */
#include "common/secure_wipe.h"

#include <cstring>

namespace utils {

void wipeMemory(void* data, size_t size) noexcept {
    if (data != nullptr && size != 0) {
        explicit_bzero(data, size);
    }
}

bool equalInConstantTime(const unsigned char* a, const unsigned char* b, size_t size) noexcept {
    unsigned char difference = 0;
    for (size_t i = 0; i < size; ++i) {
        // OR keeps every differing bit: 0x41 against 0x43 leaves 0x02, which later equal bytes
        // cannot clear.
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

}  // namespace utils
