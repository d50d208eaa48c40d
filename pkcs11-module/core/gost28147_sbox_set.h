#pragma once

#include <atomic>
#include <cstdint>

// The S-box sets of GOST 28147-89 as their eight rows of sixteen entries,
// chosen by the index 1..8 the mechanisms and key objects carry.
namespace kamvo {

using SboxRows = const uint8_t (*)[16];

// The built-in set of index 1..8 (or the one a test put in its place), or
// null.
SboxRows gost28147SboxSet(uint32_t index);

namespace detail {

// The set that gost28147SboxSet answers for an index of 1..8 in place of the
// built-in one; null while none is put there. Only the core's tests put one
// (pkcs11-module/testing/sbox_set_seam.h), to break a set on purpose;
// null for an index outside 1..8.
std::atomic<SboxRows>* replacedSboxSet(uint32_t index);

}  // namespace detail

}  // namespace kamvo
