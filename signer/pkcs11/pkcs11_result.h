#pragma once

// Turns a PKCS#11 return value into the error the key-store layers raise.

#include <p11-kit/pkcs11.h>

#include "pki/algorithm.h"

namespace pkcs11 {

// CKR_OK returns. Cancellation is FunctionCanceled, an unsupported function
// FunctionNotImplemented, a PIN of the wrong length PinLengthRange, a locked
// PIN PinBlocked, a missing token DeviceNotFound, 0x1B6 InvalidDevice; any
// other value pkcs11::Exception.
void checkResult(CK_RV rv);

// The check of a key-pair generation: the results by which modules say the
// token is out of room are CardIsFull, the rest as checkResult.
void checkKeyPairResult(CK_RV rv);

// The digest mechanism of a digest algorithm; UnsupportedAlgorithm for any
// other algorithm.
CK_MECHANISM_TYPE digestAlgorithm(const Algorithm& algorithm);

}  // namespace pkcs11
