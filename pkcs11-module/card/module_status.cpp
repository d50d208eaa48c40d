#include "pkcs11-module/card/module_status.h"

namespace kamvo {

namespace {

// PKCS#11 v2.40's value (p11-kit carries the later one): the core stops a
// key that has processed as much as its algorithm allows.
constexpr CK_RV kCkrExceededMaxIterations = 0x1B5;

// The CKR value of its own a status has, or 0 when it has none.
CK_RV ownCkr(Status status) {
    switch (status) {
        case kSwSecurityNotSatisfied:
            return CKR_USER_NOT_LOGGED_IN;
        case kCardSignatureArguments:
            return CKR_ARGUMENTS_BAD;
        case kCoreDataInvalid:
            return CKR_DATA_INVALID;
        case kCoreBadDataLength:
            return CKR_DATA_LEN_RANGE;
        case kCoreDataLimit:
            return kCkrExceededMaxIterations;
        case kStatusNoMemory:
            return CKR_HOST_MEMORY;
        default:
            return 0;
    }
}

}  // namespace

CK_RV toCkr(Status status, CK_RV fallback) {
    const uint32_t code = statusCode(status);
    if (fallback == kNoFallback || code < 0x6000) {
        return code;
    }
    if (const CK_RV own = ownCkr(status); own != 0) {
        return own;
    }
    return fallback != 0 ? fallback : (static_cast<CK_RV>(code) | 0x80000000UL);
}

Status withFallback(Status status, Status fallback) {
    return statusCode(status) < 0x6000 || ownCkr(status) != 0 ? status : fallback;
}

}  // namespace kamvo
