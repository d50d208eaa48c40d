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
inline constexpr Status kCkrActionProhibited = statusOf(CKR_ACTION_PROHIBITED);
inline constexpr Status kCkrArgumentsBad = statusOf(CKR_ARGUMENTS_BAD);
inline constexpr Status kCkrAttributeReadOnly = statusOf(CKR_ATTRIBUTE_READ_ONLY);
inline constexpr Status kCkrAttributeSensitive = statusOf(CKR_ATTRIBUTE_SENSITIVE);
inline constexpr Status kCkrAttributeTypeInvalid = statusOf(CKR_ATTRIBUTE_TYPE_INVALID);
inline constexpr Status kCkrAttributeValueInvalid = statusOf(CKR_ATTRIBUTE_VALUE_INVALID);
inline constexpr Status kCkrBufferTooSmall = statusOf(CKR_BUFFER_TOO_SMALL);
inline constexpr Status kCkrCryptokiNotInitialized = statusOf(CKR_CRYPTOKI_NOT_INITIALIZED);
inline constexpr Status kCkrDataInvalid = statusOf(CKR_DATA_INVALID);
inline constexpr Status kCkrDataLenRange = statusOf(CKR_DATA_LEN_RANGE);
inline constexpr Status kCkrDeviceError = statusOf(CKR_DEVICE_ERROR);
inline constexpr Status kCkrDeviceMemory = statusOf(CKR_DEVICE_MEMORY);
inline constexpr Status kCkrDomainParamsInvalid = statusOf(CKR_DOMAIN_PARAMS_INVALID);
inline constexpr Status kCkrEncryptedDataLenRange = statusOf(CKR_ENCRYPTED_DATA_LEN_RANGE);
inline constexpr Status kCkrFunctionFailed = statusOf(CKR_FUNCTION_FAILED);
inline constexpr Status kCkrFunctionNotParallel = statusOf(CKR_FUNCTION_NOT_PARALLEL);
inline constexpr Status kCkrFunctionRejected = statusOf(CKR_FUNCTION_REJECTED);
inline constexpr Status kCkrGeneralError = statusOf(CKR_GENERAL_ERROR);
inline constexpr Status kCkrHostMemory = statusOf(CKR_HOST_MEMORY);
inline constexpr Status kCkrKeyHandleInvalid = statusOf(CKR_KEY_HANDLE_INVALID);
inline constexpr Status kCkrKeyIndigestible = statusOf(CKR_KEY_INDIGESTIBLE);
inline constexpr Status kCkrKeyNotWrappable = statusOf(CKR_KEY_NOT_WRAPPABLE);
inline constexpr Status kCkrKeySizeRange = statusOf(CKR_KEY_SIZE_RANGE);
inline constexpr Status kCkrKeyTypeInconsistent = statusOf(CKR_KEY_TYPE_INCONSISTENT);
inline constexpr Status kCkrKeyUnextractable = statusOf(CKR_KEY_UNEXTRACTABLE);
inline constexpr Status kCkrMechanismInvalid = statusOf(CKR_MECHANISM_INVALID);
inline constexpr Status kCkrMechanismParamInvalid = statusOf(CKR_MECHANISM_PARAM_INVALID);
inline constexpr Status kCkrMutexBad = statusOf(CKR_MUTEX_BAD);
inline constexpr Status kCkrNoEvent = statusOf(CKR_NO_EVENT);
inline constexpr Status kCkrObjectHandleInvalid = statusOf(CKR_OBJECT_HANDLE_INVALID);
inline constexpr Status kCkrOperationActive = statusOf(CKR_OPERATION_ACTIVE);
inline constexpr Status kCkrOperationNotInitialized = statusOf(CKR_OPERATION_NOT_INITIALIZED);
inline constexpr Status kCkrPinIncorrect = statusOf(CKR_PIN_INCORRECT);
inline constexpr Status kCkrSessionCount = statusOf(CKR_SESSION_COUNT);
inline constexpr Status kCkrSessionExists = statusOf(CKR_SESSION_EXISTS);
inline constexpr Status kCkrSessionHandleInvalid = statusOf(CKR_SESSION_HANDLE_INVALID);
inline constexpr Status kCkrSessionParallelNotSupported =
    statusOf(CKR_SESSION_PARALLEL_NOT_SUPPORTED);
inline constexpr Status kCkrSessionReadOnly = statusOf(CKR_SESSION_READ_ONLY);
inline constexpr Status kCkrSessionReadOnlyExists = statusOf(CKR_SESSION_READ_ONLY_EXISTS);
inline constexpr Status kCkrSessionReadWriteSoExists = statusOf(CKR_SESSION_READ_WRITE_SO_EXISTS);
inline constexpr Status kCkrSignatureInvalid = statusOf(CKR_SIGNATURE_INVALID);
inline constexpr Status kCkrSignatureLenRange = statusOf(CKR_SIGNATURE_LEN_RANGE);
inline constexpr Status kCkrSlotIdInvalid = statusOf(CKR_SLOT_ID_INVALID);
inline constexpr Status kCkrTemplateIncomplete = statusOf(CKR_TEMPLATE_INCOMPLETE);
inline constexpr Status kCkrTemplateInconsistent = statusOf(CKR_TEMPLATE_INCONSISTENT);
inline constexpr Status kCkrTokenNotPresent = statusOf(CKR_TOKEN_NOT_PRESENT);
inline constexpr Status kCkrTokenNotRecognized = statusOf(CKR_TOKEN_NOT_RECOGNIZED);
inline constexpr Status kCkrUnwrappingKeyHandleInvalid =
    statusOf(CKR_UNWRAPPING_KEY_HANDLE_INVALID);
inline constexpr Status kCkrUnwrappingKeySizeRange = statusOf(CKR_UNWRAPPING_KEY_SIZE_RANGE);
inline constexpr Status kCkrUnwrappingKeyTypeInconsistent =
    statusOf(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT);
inline constexpr Status kCkrUserAlreadyLoggedIn = statusOf(CKR_USER_ALREADY_LOGGED_IN);
inline constexpr Status kCkrUserAnotherAlreadyLoggedIn =
    statusOf(CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
inline constexpr Status kCkrUserNotLoggedIn = statusOf(CKR_USER_NOT_LOGGED_IN);
inline constexpr Status kCkrUserPinNotInitialized = statusOf(CKR_USER_PIN_NOT_INITIALIZED);
inline constexpr Status kCkrUserTypeInvalid = statusOf(CKR_USER_TYPE_INVALID);
inline constexpr Status kCkrWrappedKeyInvalid = statusOf(CKR_WRAPPED_KEY_INVALID);
inline constexpr Status kCkrWrappedKeyLenRange = statusOf(CKR_WRAPPED_KEY_LEN_RANGE);
inline constexpr Status kCkrWrappingKeyHandleInvalid = statusOf(CKR_WRAPPING_KEY_HANDLE_INVALID);
inline constexpr Status kCkrWrappingKeySizeRange = statusOf(CKR_WRAPPING_KEY_SIZE_RANGE);
inline constexpr Status kCkrWrappingKeyTypeInconsistent =
    statusOf(CKR_WRAPPING_KEY_TYPE_INCONSISTENT);

// The answer an entry point names for the codes that have none of their own
// there, or none: then every code answers as its row says. Made from a CKR
// only by name, so that no number (a row's answer among them) stands in for
// it.
class Fallback {
public:
    constexpr Fallback() = default;
    constexpr explicit Fallback(CK_RV ckr) : ckr_(ckr), named_(true) {}
    constexpr bool named() const { return named_; }
    constexpr CK_RV ckr() const { return ckr_; }

private:
    CK_RV ckr_ = CKR_OK;
    bool named_ = false;
};
inline constexpr Fallback kNoFallback{};

// What a row of the status table tells the caller: a CKR, or the code itself
// for the rows whose codes reach the caller as they are (the certificate
// routines' own codes and the chain check's results, which their callers
// look for).
class RowAnswer {
public:
    constexpr RowAnswer(CK_RV ckr) : ckr_(ckr) {}  // NOLINT: a row's CKR reads as itself
    static constexpr RowAnswer codeAsItIs() { return RowAnswer(); }
    constexpr bool isCodeAsItIs() const { return asItIs_; }
    constexpr CK_RV ckr() const { return ckr_; }

private:
    constexpr RowAnswer() : asItIs_(true) {}
    CK_RV ckr_ = CKR_OK;
    bool asItIs_ = false;
};
inline constexpr RowAnswer kCodeAsItIs = RowAnswer::codeAsItIs();

// CKR values and success unchanged; a row whose own answer wins mapped
// whatever the fallback; any other code as the fallback, or without one as
// its row says, and a card's status word as a vendor-defined CKR (0x8000
// and the word).
CK_RV toCkr(Status status, Fallback fallback = kNoFallback);

// What decides a row's answer when the entry point names a fallback.
enum class FallbackRule : uint8_t {
    // The fallback, which says what the entry point was doing.
    kFallbackWins,
    // The row's answer: the code says more than any fallback could.
    kOwnAnswerWins,
};

// One row of the status table: the internal codes first..last and what the
// caller is told of them without a fallback and with one. Every code answers the same whether the
// data was being encrypted or decrypted.
struct StatusAnswer {
    uint32_t first;
    uint32_t last;
    RowAnswer answer;
    FallbackRule fallback;
};

// The rows in the order they are looked up: single codes, then families.
std::span<const StatusAnswer> statusTable();

// The status as it is when toCkr keeps or maps it, else the fallback: where
// a layer decides that any other failure is one PKCS#11 answer.
Status withFallback(Status status, Status fallback);

}  // namespace kamvo
