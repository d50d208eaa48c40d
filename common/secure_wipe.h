#pragma once

#include <cstddef>

namespace utils {

// Overwrites memory with zeros in a way the compiler may not drop, for key
// material, passwords and key-dependent state about to be released.
void wipeMemory(void* data, size_t size) noexcept;

}  // namespace utils
