#include "pkcs11-module/core/status_table.h"

namespace kamvo {

namespace {

// PKCS#11 v2.40's value (p11-kit carries the later one): the core stops a
// key that has processed as much as its algorithm allows.
constexpr CK_RV kCkrExceededMaxIterations = 0x1B5;

constexpr StatusAnswer row(Status status, RowAnswer ckr,
                           FallbackRule fallback = FallbackRule::kFallbackWins) {
    return {statusCode(status), statusCode(status), ckr, fallback};
}

constexpr StatusAnswer ownRow(Status status, CK_RV ckr) {
    return row(status, ckr, FallbackRule::kOwnAnswerWins);
}

constexpr StatusAnswer family(uint32_t first, uint32_t last, RowAnswer ckr) {
    return {first, last, ckr, FallbackRule::kFallbackWins};
}

// Every code the module's layers make, with what the caller is told of it.
// A code an entry point can tell more precisely (a bad IV at C_EncryptInit
// is CKR_MECHANISM_PARAM_INVALID) is turned into that code where it is
// known; the rows give each code the answer it has wherever it comes from,
// and the families a code of theirs that every function may return.
constexpr StatusAnswer kStatusTable[] = {
    // The codes that keep their own answer whatever fallback an entry
    // point names.
    ownRow(kSwSecurityNotSatisfied, CKR_USER_NOT_LOGGED_IN),
    ownRow(kCardSignatureArguments, CKR_ARGUMENTS_BAD),
    ownRow(kCoreDataInvalid, CKR_DATA_INVALID),
    ownRow(kCoreBadDataLength, CKR_DATA_LEN_RANGE),
    ownRow(kCoreDataLimit, kCkrExceededMaxIterations),
    ownRow(kModuleNoMemory, CKR_HOST_MEMORY),

    // Crypto core.
    row(kCoreNoMemory, CKR_HOST_MEMORY),
    row(kCoreBadArgument, CKR_ARGUMENTS_BAD),
    row(kCoreBufferTooSmall, CKR_BUFFER_TOO_SMALL),
    row(kCoreSignatureInvalid, CKR_SIGNATURE_INVALID),
    row(kCoreWrongKeyType, CKR_KEY_TYPE_INCONSISTENT),
    row(kCoreUnknownKey, CKR_KEY_HANDLE_INVALID),
    row(kCoreUnwrapMacMismatch, CKR_WRAPPED_KEY_INVALID),
    row(kCoreBuffersOverlap, CKR_ARGUMENTS_BAD),
    // A block of RSA decryption; a signature's block is the verification's
    // to answer as an invalid signature.
    row(kCoreRsaBadBlock, CKR_ENCRYPTED_DATA_INVALID),
    // Unknown or unbound handles, modes and ids, keys in use, failures of
    // the integer library, refused key values, a random generator that
    // failed its test: nothing the caller can mend.
    family(0x80000000, 0x8000FFFF, CKR_FUNCTION_FAILED),

    // PC/SC answers that reach an entry point: the service or the reader
    // failed the call.
    family(0x80100000, 0x8010FFFF, CKR_FUNCTION_FAILED),

    // The module's own: a missing object, channel, context or argument, or
    // an answer larger than its buffer, are the module's failures.
    row(kModuleMissing, CKR_FUNCTION_FAILED),
    // The card could not be reached, or answered in a way it should not.
    family(0x91000000, 0x91FFFFFF, CKR_DEVICE_ERROR),
    row(kAppletBadArgument, CKR_ARGUMENTS_BAD),
    // No free key or data-object number is left on the card.
    row(kAppletBadIndex, CKR_DEVICE_MEMORY),
    family(0x92000000, 0x92FFFFFF, CKR_DEVICE_ERROR),
    row(kCardSignNoMemory, CKR_HOST_MEMORY),
    family(0x93000000, 0x93FFFFFF, CKR_FUNCTION_FAILED),
    family(0x94000000, 0x95FFFFFF, kCodeAsItIs),
    // Where a chain fails: the signing library tells these apart.
    family(statusCode(kChainCertificateUndecodable), statusCode(kChainIssuerNotFound), kCodeAsItIs),
};

bool isCardStatusWord(uint32_t code) {
    return code >= 0x6000 && code <= 0xFFFF;
}

const StatusAnswer* answerFor(uint32_t code) {
    for (const StatusAnswer& answer : kStatusTable) {
        if (code >= answer.first && code <= answer.last) {
            return &answer;
        }
    }
    return nullptr;
}

}  // namespace

std::span<const StatusAnswer> statusTable() {
    return kStatusTable;
}

CK_RV toCkr(Status status, Fallback fallback) {
    const uint32_t code = statusCode(status);
    if (code < 0x6000) {
        return code;
    }
    const StatusAnswer* answer = answerFor(code);
    if (answer != nullptr && answer->fallback == FallbackRule::kOwnAnswerWins) {
        return answer->answer.ckr();
    }
    if (fallback.named()) {
        return fallback.ckr();
    }
    // The card's own answer, as the card said it.
    if (isCardStatusWord(code)) {
        return static_cast<CK_RV>(code) | 0x80000000UL;
    }
    if (answer == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    return answer->answer.isCodeAsItIs() ? code : answer->answer.ckr();
}

Status withFallback(Status status, Status fallback) {
    const uint32_t code = statusCode(status);
    const StatusAnswer* answer = answerFor(code);
    return code < 0x6000 || (answer != nullptr && answer->fallback == FallbackRule::kOwnAnswerWins)
               ? status
               : fallback;
}

}  // namespace kamvo
