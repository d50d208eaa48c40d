#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

#include "common/bytes.h"

namespace qs {

// The operating system's random source failed; what() is the QS-0014 text in
// the language current when it is asked.
class GetRandomError : public std::exception {
public:
    const char* what() const noexcept override;
};

// count bytes from the kernel's random generator (getrandom). No state is
// kept, so any number of threads may call it at once.
Bytes getRandom(size_t count);
// The same into a caller's buffer, for secrets that should leave no copy.
void fillRandom(uint8_t* out, size_t count);

}  // namespace qs
