#pragma once

#include <cstdint>

#include "pkcs11-module/core/gost28147_sbox_set.h"

// For the core's tests only: a set of their own in place of a built-in one,
// so that a test can break a set on purpose.
namespace kamvo {

// gost28147SboxSet answers rows for the index (1..8) until this is called
// again with null.
void gost28147ReplaceSboxSetForTesting(uint32_t index, SboxRows rows);

}  // namespace kamvo
