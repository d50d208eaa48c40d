#include "pki/crypto/system_random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace icrypto {

void systemRandom(uint8_t* out, size_t size) {
    while (size > 0) {
        const ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        out += got;
        size -= static_cast<size_t>(got);
    }
}

}  // namespace icrypto
