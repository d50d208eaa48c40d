// The entropy library of the release that gathers its own entropy: random
// bytes from the kernel.

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

extern "C" __attribute__((visibility("default"))) int SCBRNG_Generate(unsigned char* buffer,
                                                                      unsigned length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t got = getrandom(buffer + done, length - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 0;
        }
        done += static_cast<size_t>(got);
    }
    return 1;
}
