#include "common/secure_wipe.h"

#include <cstring>

namespace utils {

void wipeMemory(void* data, size_t size) noexcept {
    if (data != nullptr && size != 0) {
        explicit_bzero(data, size);
    }
}

}  // namespace utils
