#include "pkcs11-module/card/module_status.h"

#include <p11-kit/pkcs11.h>

namespace kamvo {

unsigned long mapCardErrorToCkr(uint32_t code, uint32_t fallback) {
    if (fallback == kNoFallback || code < 0x6000) {
        return code;
    }
    switch (code) {
        case kSwSecurityNotSatisfied:
            return CKR_USER_NOT_LOGGED_IN;
        case kCardSignatureArguments:
            return CKR_ARGUMENTS_BAD;
        case kCoreDataInvalid:
            return CKR_DATA_INVALID;
        case kCoreDataLengthRange:
            return CKR_DATA_LEN_RANGE;
        case kStatusNoMemory:
            return CKR_HOST_MEMORY;
        default:
            break;
    }
    return fallback != 0 ? fallback : (static_cast<unsigned long>(code) | 0x80000000UL);
}

}  // namespace kamvo
