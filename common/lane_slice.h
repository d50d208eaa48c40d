#pragma once

#include <cstddef>

// The bytes of one slice of long hashing on the crypto lane, in software
// some tens of milliseconds: how long the library's own slices, and the
// host's slices of a document still arriving, hold the lane at a time.
inline constexpr std::size_t kLaneSliceBytes = 4 * 1024 * 1024;
