#pragma once

#include <atomic>
#include <cstdint>

#include "pkcs11-module/core/gost28147_contexts.h"

namespace kamvo::detail {

// The set that gost28147SboxSet answers for an index of 1..8 in place of the
// built-in one; null while none is put there. Only the core's tests put one
// (pkcs11-module/testing/sbox_set_seam.h), to break a set on purpose;
// null for an index outside 1..8.
std::atomic<SboxRows>* replacedSboxSet(uint32_t index);

}  // namespace kamvo::detail
