#include "pkcs11-module/core/status_table.h"

#include <gtest/gtest.h>

namespace kamvo {
namespace status_table_test {
namespace {

// PC/SC answers as pcsclite numbers them: SCARD_E_NO_SERVICE and
// SCARD_W_REMOVED_CARD.
constexpr uint32_t kPcscNoService = 0x8010001D;
constexpr uint32_t kPcscRemovedCard = 0x80100069;

TEST(StatusToCkr, FollowsTheOrderOfItsRules) {
    const struct {
        Status status;
        CK_RV fallback;
        unsigned long expected;
    } cases[] = {
        {kSwFileNotFound, 0, 0x80006A82},
        {kSwFileNotFound, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
        {kSwSecurityNotSatisfied, CKR_PIN_INCORRECT, CKR_USER_NOT_LOGGED_IN},
        {statusOf(0x150), CKR_FUNCTION_FAILED, 0x150},
        {kSwSecurityNotSatisfied, kNoFallback, 0x6982},
        {kCardSignatureArguments, 0, CKR_ARGUMENTS_BAD},
        {kCoreDataInvalid, 0, CKR_DATA_INVALID},
        {kCoreBadDataLength, 0, CKR_DATA_LEN_RANGE},
        {kStatusNoMemory, 0, CKR_HOST_MEMORY},
        {kCoreDataLimit, 0, 0x1B5},  // a key's data limit: CKR_EXCEEDED_MAX_ITERATIONS
        {kTransactionFailed, 0, CKR_DEVICE_ERROR},
        {kTransactionFailed, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
        {kCoreBadHandle, CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED},
        {kParamSetUnsupported, 0, 0x95000007},
        {kParamSetUnsupported, CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED},
        {kCertificateRevoked, 0, 0xA3A00006},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toCkr(c.status, c.fallback), c.expected)
            << std::hex << statusCode(c.status) << " / " << c.fallback;
        // A layer that picks its fallback early leaves the entry point the
        // same answer as a fallback given at the entry point.
        if (c.fallback != 0 && c.fallback != kNoFallback) {
            EXPECT_EQ(toCkr(withFallback(c.status, statusOf(c.fallback))), c.expected)
                << std::hex << statusCode(c.status) << " / " << c.fallback;
        }
    }
}

// A PKCS#11 v2.40 return value: below CKR_VENDOR_DEFINED, and not one that
// only an application's callbacks return.
bool isStandardCkr(CK_RV rv) {
    return rv < CKR_VENDOR_DEFINED && rv != CKR_CANCEL && rv != CKR_MUTEX_BAD &&
           rv != CKR_MUTEX_NOT_LOCKED;
}

// Every row of the table: the code that opens it is found in it, a code
// inside it gets its answer, and the answer is a standard code; only the
// certificate exports' codes are passed on as they are.
TEST(StatusTable, EveryRowAnswersWithAStandardCode) {
    for (const StatusAnswer& answer : statusTable()) {
        SCOPED_TRACE(::testing::Message() << std::hex << answer.first << ".." << answer.last);
        ASSERT_LE(answer.first, answer.last);
        EXPECT_GE(answer.first, 0x6000u);
        for (const uint32_t code :
             {answer.first, answer.first + (answer.last - answer.first) / 2, answer.last}) {
            const CK_RV rv = toCkr(statusOf(code));
            if (answer.ckr == kCodeAsItIs) {
                EXPECT_EQ(rv, code);
                const bool certificateRoutines = code >= 0x94000000u && code <= 0x95FFFFFFu;
                const bool chainResults = code >= chain_result::kCertificateUndecodable &&
                                          code <= chain_result::kIssuerNotFound;
                EXPECT_TRUE(certificateRoutines || chainResults) << std::hex << code;
            } else if (code == answer.first) {
                EXPECT_EQ(rv, answer.ckr);
            }
        }
        if (answer.ckr != kCodeAsItIs) {
            EXPECT_TRUE(isStandardCkr(answer.ckr) || answer.ckr == 0x1B5) << std::hex << answer.ckr;
        }
    }
}

// Each status the module's layers name, and what reaches the caller of it.
TEST(StatusTable, EachNamedStatusReachesTheCallerAsItsCode) {
    const struct {
        Status status;
        CK_RV expected;
    } cases[] = {
        {kCoreNoMemory, CKR_HOST_MEMORY},
        {kCoreBadHandle, CKR_FUNCTION_FAILED},
        {kCoreUnsupported, CKR_FUNCTION_FAILED},
        {kCoreBadMode, CKR_FUNCTION_FAILED},
        {kCoreBadArgument, CKR_ARGUMENTS_BAD},
        {kCoreBufferTooSmall, CKR_BUFFER_TOO_SMALL},
        {kCoreSignatureInvalid, CKR_SIGNATURE_INVALID},
        {kCoreWrongKeyType, CKR_KEY_TYPE_INCONSISTENT},
        {kCoreUnknownKey, CKR_KEY_HANDLE_INVALID},
        {kCoreKeyInUse, CKR_FUNCTION_FAILED},
        {kCoreUnwrapMacMismatch, CKR_WRAPPED_KEY_INVALID},
        {kCoreBuffersOverlap, CKR_ARGUMENTS_BAD},
        {kCoreDataLimit, 0x1B5},
        {kCoreDataInvalid, CKR_DATA_INVALID},
        {kRsaBadBlock, CKR_ENCRYPTED_DATA_INVALID},
        {kRsaPublicOpFailure, CKR_FUNCTION_FAILED},
        {statusOf(statusCode(kRsaPrivateOpFailure) - 16), CKR_FUNCTION_FAILED},
        {kCorePrngSelfTestFailed, CKR_FUNCTION_FAILED},
        {kCoreBadDataLength, CKR_DATA_LEN_RANGE},
        {kCoreGost94KeyOutOfRange, CKR_FUNCTION_FAILED},
        {kCoreGostKeyNotOnCurve, CKR_FUNCTION_FAILED},
        {kCoreEcdsaKeyXOutOfRange, CKR_FUNCTION_FAILED},
        {kCorePrivateScalarOutOfRange, CKR_FUNCTION_FAILED},
        {kStatusMissing, CKR_FUNCTION_FAILED},
        {kStatusNoMemory, CKR_HOST_MEMORY},
        {kTransmitFailed, CKR_DEVICE_ERROR},
        {kConnectFailed, CKR_DEVICE_ERROR},
        {kDisconnectFailed, CKR_DEVICE_ERROR},
        {kReconnectFailed, CKR_DEVICE_ERROR},
        {kTransactionFailed, CKR_DEVICE_ERROR},
        {kCardSignatureArguments, CKR_ARGUMENTS_BAD},
        {kAppletNoChannel, CKR_DEVICE_ERROR},
        {kAppletBadArgument, CKR_ARGUMENTS_BAD},
        {kAppletBadIndex, CKR_DEVICE_MEMORY},
        {kAppletExists, CKR_DEVICE_ERROR},
        {kAppletKeyAbsent, CKR_DEVICE_ERROR},
        {kAppletNoAttributeFile, CKR_DEVICE_ERROR},
        {kAppletUnexpectedContent, CKR_DEVICE_ERROR},
        {kTlvAbsent, CKR_DEVICE_ERROR},
        {kTlvTwice, CKR_DEVICE_ERROR},
        {kTlvOverrun, CKR_DEVICE_ERROR},
        {kSignNoMemory, CKR_HOST_MEMORY},
        {kSignHashUnbound, CKR_FUNCTION_FAILED},
        {statusOf(kPcscNoService), CKR_FUNCTION_FAILED},
        {statusOf(kPcscRemovedCard), CKR_FUNCTION_FAILED},
        // The card's own answers keep the vendor form: 0x8000 and the
        // status word.
        {kSwSecurityNotSatisfied, CKR_USER_NOT_LOGGED_IN},
        {kSwFileNotFound, 0x80006A82},
        // The certificate routines' codes and the chain's results as they
        // are.
        {kCertificateNoMemory, 0x95000001},
        {kCertificateInputUnusable, 0x95000002},
        {kRequestNotEncodable, 0x95000003},
        {kCertificateSignatureMismatch, 0x95000006},
        {kCertificateUndecodable, 0xA3A00002},
        {kCertificateOutOfDate, 0xA3A00003},
        {kCertificateBadSignature, 0xA3A00004},
        {kRevocationListUndecodable, 0xA3A00005},
        {kCertificateRevoked, 0xA3A00006},
        {kIssuerNotFound, 0xA3A00007},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toCkr(c.status), c.expected) << std::hex << statusCode(c.status);
    }
}

}  // namespace
}  // namespace status_table_test
}  // namespace kamvo
