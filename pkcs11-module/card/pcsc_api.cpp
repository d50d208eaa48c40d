/*
 * Answers the PC/SC table in force: the one installed in a process-wide atomic pointer, or the
 * system's while that is null.
 */
#include "pkcs11-module/card/pcsc_api.h"

namespace kamvo {
namespace {

constinit std::atomic<const PcscApi*> installed{nullptr};

}  // namespace

namespace detail {

std::atomic<const PcscApi*>& installedPcscApi() {
    return installed;
}

}  // namespace detail

const PcscApi& pcsc() {
    // Acquire order pairs with a releasing store, so a table filled before it was installed is
    // seen complete.
    const PcscApi* api = installed.load(std::memory_order_acquire);
    return api != nullptr ? *api : systemPcsc();
}

}  // namespace kamvo
