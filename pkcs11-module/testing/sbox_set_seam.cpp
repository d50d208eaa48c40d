/*
 * Publishes a test's S-box rows with a release store; an index without a slot is ignored.
 */
#include "pkcs11-module/testing/sbox_set_seam.h"

#include "pkcs11-module/core/gost28147_sbox_set.h"

namespace kamvo {

void gost28147ReplaceSboxSetForTesting(uint32_t index, SboxRows rows) {
    if (std::atomic<SboxRows>* slot = detail::replacedSboxSet(index)) {
        slot->store(rows, std::memory_order_release);
    }
}

}  // namespace kamvo
