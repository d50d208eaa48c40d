#pragma once

// The two shapes in which media and formats write a GOST value of two
// numbers side by side (a public key X‖Y, a signature r‖s or s‖r).

#include "common/bytes.h"

namespace utils {

// Each half byte-reversed, the halves in their places: X‖Y with each
// coordinate big-endian becomes X‖Y with each little-endian, and back.
Bytes reverseHalves(Bytes value);

// The halves exchanged, each keeping its byte order: A‖B becomes B‖A. When
// the length is odd the first half is the shorter one.
Bytes swapHalves(Bytes value);

}  // namespace utils
