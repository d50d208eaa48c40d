#pragma once

// Included first by the files built for 512-bit vectors: GCC 12's 512-bit
// intrinsics start from an "undefined" register, which its own flow analysis
// then reports as used uninitialised wherever they inline.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
