#pragma once

#include <p11-kit/pkcs11.h>

#include "pkcs11-module/core/status.h"

// Where a status of the module becomes the CKR value an entry point
// returns.
namespace kamvo {

// A fallback that leaves every code as it is.
inline constexpr CK_RV kNoFallback = 0xFFFFFFFF;

// CKR values and success unchanged, 6982 as CKR_USER_NOT_LOGGED_IN, the
// codes with a CKR of their own mapped, any other code as the fallback, or
// (fallback 0) with its top bit set as a vendor-defined CKR.
CK_RV toCkr(Status status, CK_RV fallback = 0);

}  // namespace kamvo
