/*
 * Gives test programs a pcsc() of their own, answering the table last stored or the system's when
 * null.
 */
#include "pkcs11-module/card/replaceable_pcsc_test_support.h"

#include <atomic>

namespace kamvo {
namespace {

std::atomic<const PcscApi*> installed{nullptr};

}  // namespace

const PcscApi& pcsc() {
    const PcscApi* api = installed.load();
    return api != nullptr ? *api : systemPcsc();
}

// Only the pointer is kept, so the table must outlive its use.
void setPcscApi(const PcscApi* api) {
    installed.store(api);
}

}  // namespace kamvo
