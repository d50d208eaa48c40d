#pragma once

#include <cstddef>

#include "common/bytes.h"

namespace utils {

// Overwrites memory with zeros in a way the compiler may not drop, for key
// material, passwords and key-dependent state about to be released.
void wipeMemory(void* data, size_t size) noexcept;

// Whether the two ranges hold the same bytes, in a time that depends on
// size alone: for MACs and tags, where the time must not tell how much of a
// forged value was right.
bool equalInConstantTime(const unsigned char* a, const unsigned char* b, size_t size) noexcept;
// The same for two values whose lengths are not secret: different lengths
// are unequal at once.
inline bool equalInConstantTime(const Bytes& a, const Bytes& b) noexcept {
    return a.size() == b.size() && equalInConstantTime(a.data(), b.data(), a.size());
}

}  // namespace utils
