/*
 * Swaps the module's PC/SC table pointer atomically; the table itself is not copied.
 */
#include "pkcs11-module/testing/pcsc_seam.h"

namespace kamvo {

const PcscApi* setPcscApi(const PcscApi* api) {
    return detail::installedPcscApi().exchange(api, std::memory_order_acq_rel);
}

}  // namespace kamvo
