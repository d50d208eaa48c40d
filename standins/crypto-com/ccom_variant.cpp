// One release of the library: its version text, its behaviour flags and the
// padding that gives each release its file size. Built once per release with
// CCOM_VERSION_TEXT, CCOM_ACCEPTS_GOST2001, CCOM_OWN_ENTROPY and
// CCOM_PADDING_SIZE defined.

#include <cstddef>

#include "standins/crypto-com/ccom_variant.h"

namespace {

// Kept in the file (not zero-filled at load) by its one non-zero byte.
__attribute__((used)) const unsigned char padding[CCOM_PADDING_SIZE] = {1};

}  // namespace

namespace ccom_variant {

const char* versionText() {
    // Touching the padding keeps it from being dropped by the linker.
    return padding[0] != 0 ? CCOM_VERSION_TEXT : "";
}

bool acceptsGost2001() {
    return CCOM_ACCEPTS_GOST2001 != 0;
}

bool gathersOwnEntropy() {
    return CCOM_OWN_ENTROPY != 0;
}

}  // namespace ccom_variant
