#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <span>

#include "pkcs11-module/core/status.h"

// Where a status of the module becomes the CKR value an entry point
// returns: the PKCS#11 answers as statuses, and the one table that gives
// every internal status its PKCS#11 code.
namespace kamvo {

// The PKCS#11 answers the module's layers give, as statuses: the inner
// functions speak Status alone, and an entry point turns the status into its
// CKR value once.
inline constexpr Status kActionProhibited = statusOf(CKR_ACTION_PROHIBITED);
inline constexpr Status kArgumentsBad = statusOf(CKR_ARGUMENTS_BAD);
inline constexpr Status kAttributeReadOnly = statusOf(CKR_ATTRIBUTE_READ_ONLY);
inline constexpr Status kAttributeSensitive = statusOf(CKR_ATTRIBUTE_SENSITIVE);
inline constexpr Status kAttributeTypeInvalid = statusOf(CKR_ATTRIBUTE_TYPE_INVALID);
inline constexpr Status kAttributeValueInvalid = statusOf(CKR_ATTRIBUTE_VALUE_INVALID);
inline constexpr Status kBufferTooSmall = statusOf(CKR_BUFFER_TOO_SMALL);
inline constexpr Status kCryptokiNotInitialized = statusOf(CKR_CRYPTOKI_NOT_INITIALIZED);
inline constexpr Status kDataInvalid = statusOf(CKR_DATA_INVALID);
inline constexpr Status kDataLenRange = statusOf(CKR_DATA_LEN_RANGE);
inline constexpr Status kDeviceError = statusOf(CKR_DEVICE_ERROR);
inline constexpr Status kDeviceMemory = statusOf(CKR_DEVICE_MEMORY);
inline constexpr Status kDomainParamsInvalid = statusOf(CKR_DOMAIN_PARAMS_INVALID);
inline constexpr Status kEncryptedDataLenRange = statusOf(CKR_ENCRYPTED_DATA_LEN_RANGE);
inline constexpr Status kFunctionFailed = statusOf(CKR_FUNCTION_FAILED);
inline constexpr Status kFunctionNotParallel = statusOf(CKR_FUNCTION_NOT_PARALLEL);
inline constexpr Status kFunctionRejected = statusOf(CKR_FUNCTION_REJECTED);
inline constexpr Status kGeneralError = statusOf(CKR_GENERAL_ERROR);
inline constexpr Status kHostMemory = statusOf(CKR_HOST_MEMORY);
inline constexpr Status kKeyHandleInvalid = statusOf(CKR_KEY_HANDLE_INVALID);
inline constexpr Status kKeyIndigestible = statusOf(CKR_KEY_INDIGESTIBLE);
inline constexpr Status kKeyNotWrappable = statusOf(CKR_KEY_NOT_WRAPPABLE);
inline constexpr Status kKeySizeRange = statusOf(CKR_KEY_SIZE_RANGE);
inline constexpr Status kKeyTypeInconsistent = statusOf(CKR_KEY_TYPE_INCONSISTENT);
inline constexpr Status kKeyUnextractable = statusOf(CKR_KEY_UNEXTRACTABLE);
inline constexpr Status kMechanismInvalid = statusOf(CKR_MECHANISM_INVALID);
inline constexpr Status kMechanismParamInvalid = statusOf(CKR_MECHANISM_PARAM_INVALID);
inline constexpr Status kMutexBad = statusOf(CKR_MUTEX_BAD);
inline constexpr Status kNoEvent = statusOf(CKR_NO_EVENT);
inline constexpr Status kObjectHandleInvalid = statusOf(CKR_OBJECT_HANDLE_INVALID);
inline constexpr Status kOperationActive = statusOf(CKR_OPERATION_ACTIVE);
inline constexpr Status kOperationNotInitialized = statusOf(CKR_OPERATION_NOT_INITIALIZED);
inline constexpr Status kPinIncorrect = statusOf(CKR_PIN_INCORRECT);
inline constexpr Status kSessionCount = statusOf(CKR_SESSION_COUNT);
inline constexpr Status kSessionExists = statusOf(CKR_SESSION_EXISTS);
inline constexpr Status kSessionHandleInvalid = statusOf(CKR_SESSION_HANDLE_INVALID);
inline constexpr Status kSessionParallelNotSupported = statusOf(CKR_SESSION_PARALLEL_NOT_SUPPORTED);
inline constexpr Status kSessionReadOnly = statusOf(CKR_SESSION_READ_ONLY);
inline constexpr Status kSessionReadOnlyExists = statusOf(CKR_SESSION_READ_ONLY_EXISTS);
inline constexpr Status kSessionReadWriteSoExists = statusOf(CKR_SESSION_READ_WRITE_SO_EXISTS);
inline constexpr Status kSignatureInvalid = statusOf(CKR_SIGNATURE_INVALID);
inline constexpr Status kSignatureLenRange = statusOf(CKR_SIGNATURE_LEN_RANGE);
inline constexpr Status kSlotIdInvalid = statusOf(CKR_SLOT_ID_INVALID);
inline constexpr Status kTemplateIncomplete = statusOf(CKR_TEMPLATE_INCOMPLETE);
inline constexpr Status kTemplateInconsistent = statusOf(CKR_TEMPLATE_INCONSISTENT);
inline constexpr Status kTokenNotPresent = statusOf(CKR_TOKEN_NOT_PRESENT);
inline constexpr Status kTokenNotRecognized = statusOf(CKR_TOKEN_NOT_RECOGNIZED);
inline constexpr Status kUnwrappingKeyHandleInvalid = statusOf(CKR_UNWRAPPING_KEY_HANDLE_INVALID);
inline constexpr Status kUnwrappingKeySizeRange = statusOf(CKR_UNWRAPPING_KEY_SIZE_RANGE);
inline constexpr Status kUnwrappingKeyTypeInconsistent =
    statusOf(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT);
inline constexpr Status kUserAlreadyLoggedIn = statusOf(CKR_USER_ALREADY_LOGGED_IN);
inline constexpr Status kUserAnotherAlreadyLoggedIn = statusOf(CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
inline constexpr Status kUserNotLoggedIn = statusOf(CKR_USER_NOT_LOGGED_IN);
inline constexpr Status kUserPinNotInitialized = statusOf(CKR_USER_PIN_NOT_INITIALIZED);
inline constexpr Status kUserTypeInvalid = statusOf(CKR_USER_TYPE_INVALID);
inline constexpr Status kWrappedKeyInvalid = statusOf(CKR_WRAPPED_KEY_INVALID);
inline constexpr Status kWrappedKeyLenRange = statusOf(CKR_WRAPPED_KEY_LEN_RANGE);
inline constexpr Status kWrappingKeyHandleInvalid = statusOf(CKR_WRAPPING_KEY_HANDLE_INVALID);
inline constexpr Status kWrappingKeySizeRange = statusOf(CKR_WRAPPING_KEY_SIZE_RANGE);
inline constexpr Status kWrappingKeyTypeInconsistent = statusOf(CKR_WRAPPING_KEY_TYPE_INCONSISTENT);

// A fallback that leaves every code as it is.
inline constexpr CK_RV kNoFallback = 0xFFFFFFFF;
// The answer of the status-table rows whose codes reach the caller as they
// are: the certificate routines' own codes and the chain check's results,
// which their callers look for.
inline constexpr CK_RV kCodeAsItIs = 0xFFFFFFFF;

// CKR values and success unchanged; a row whose own answer wins mapped
// whatever the fallback; any other code as the fallback, or without one
// (fallback 0) as its row says, and a card's status word as a
// vendor-defined CKR (0x8000 and the word).
CK_RV toCkr(Status status, CK_RV fallback = 0);

// What decides a row's answer when the entry point names a fallback.
enum class FallbackRule : uint8_t {
    // The fallback, which says what the entry point was doing.
    kFallbackWins,
    // The row's answer: the code says more than any fallback could.
    kOwnAnswerWins,
};

// One row of the status table: the internal codes first..last and what the
// caller is told of them (kCodeAsItIs: the code itself) without a fallback
// and with one. Every code answers the same whether the data was being
// encrypted or decrypted.
struct StatusAnswer {
    uint32_t first;
    uint32_t last;
    CK_RV ckr;
    FallbackRule fallback;
};

// The rows in the order they are looked up: single codes, then families.
std::span<const StatusAnswer> statusTable();

// The status as it is when toCkr keeps or maps it, else the fallback: where
// a layer decides that any other failure is one PKCS#11 answer.
Status withFallback(Status status, Status fallback);

}  // namespace kamvo
