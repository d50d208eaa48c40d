/*
 * Numbers objects from one atomic counter and fills buffers, sending zero fills through the wipe
 * routine.
 */
#include "pkcs11-module/core/service_handles.h"

#include <atomic>
#include <cstring>

#include "pki/crypto/secure_wipe.h"

namespace kamvo {

namespace {

std::atomic<uint32_t> handleCounter{1};

}  // namespace

CryptoHandle takeHandleNumber() {
    // fetch_add returns the value before the increment, so the first caller gets 1.
    return handleCounter.fetch_add(1);
}

uint32_t fillBuffer(void* buffer, uint8_t value, size_t length) {
    if (value == 0) {
        icrypto::wipeMemory(buffer, length);
    } else if (buffer != nullptr) {
        std::memset(buffer, value, length);
    }
    return 0;
}

}  // namespace kamvo
