#pragma once

#include <cstddef>

// The bytes of one slice of long hashing on the crypto lane, in software
// some tens of milliseconds: how long the library's own slices hold the lane
// at a time when nobody who runs the request says otherwise (the host cuts
// its slices, and has the library cut its own, by what its lane hashes in a
// slice's time on the running machine).
inline constexpr std::size_t kLaneSliceBytes = 4 * 1024 * 1024;
