#pragma once

#include <cstddef>
#include <cstdint>

namespace icrypto {

// Fills the buffer from the operating system's random source (getrandom(2)).
// Throws std::system_error when the source fails.
void systemRandom(uint8_t* out, size_t size);

}  // namespace icrypto
