#pragma once

#include <cstdint>

#include "pkcs11-module/core/gost28147_contexts.h"

// For the core's tests only: the test program links its own
// gost28147SboxSet (replaceable_sbox_set_test_support.cpp) in place of the
// module's, which answers rows for the index until it is called again with
// null, so that a test can break a set on purpose.
namespace kamvo {

void gost28147ReplaceSboxSetForTesting(uint32_t index, SboxRows rows);

}  // namespace kamvo
