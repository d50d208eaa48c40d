#pragma once

#include <cstddef>

namespace utils {

// Overwrites memory with zeros in a way the compiler may not drop, for key
// material, passwords and key-dependent state about to be released.
void wipeMemory(void* data, size_t size) noexcept;

// Whether the two ranges hold the same bytes, in a time that depends on
// size alone: for MACs and tags, where the time must not tell how much of a
// forged value was right.
bool equalInConstantTime(const unsigned char* a, const unsigned char* b, size_t size) noexcept;

}  // namespace utils
