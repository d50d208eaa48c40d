#include "pkcs11-module/core/status_table.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace kamvo {
namespace status_table_test {
namespace {

// PC/SC answers as pcsclite numbers them: SCARD_E_NO_SERVICE and
// SCARD_W_REMOVED_CARD.
constexpr uint32_t kPcscNoService = 0x8010001D;
constexpr uint32_t kPcscRemovedCard = 0x80100069;

// A fallback is named from a CKR, never a bare number, and a row's answer
// (a CKR or the code as it is) cannot be given as one, nor the other way.
template <typename Given>
concept TakenAsFallback = requires(Given given) {
    toCkr(kStatusOk, given);
};
static_assert(TakenAsFallback<Fallback>);
static_assert(!TakenAsFallback<CK_RV>);
static_assert(!TakenAsFallback<int>);
static_assert(!TakenAsFallback<RowAnswer>);
static_assert(!std::is_convertible_v<Fallback, RowAnswer>);

TEST(StatusToCkr, FollowsTheOrderOfItsRules) {
    const Fallback pinIncorrect(CKR_PIN_INCORRECT);
    const Fallback functionFailed(CKR_FUNCTION_FAILED);
    const struct {
        Status status;
        Fallback fallback;
        unsigned long expected;
    } cases[] = {
        {kSwFileNotFound, kNoFallback, 0x80006A82},
        {kSwFileNotFound, pinIncorrect, CKR_PIN_INCORRECT},
        {kSwSecurityNotSatisfied, pinIncorrect, CKR_USER_NOT_LOGGED_IN},
        {statusOf(0x150), functionFailed, 0x150},
        {kSwSecurityNotSatisfied, kNoFallback, CKR_USER_NOT_LOGGED_IN},
        {kCardSignatureArguments, kNoFallback, CKR_ARGUMENTS_BAD},
        {kCoreDataInvalid, kNoFallback, CKR_DATA_INVALID},
        {kCoreBadDataLength, kNoFallback, CKR_DATA_LEN_RANGE},
        {kModuleNoMemory, kNoFallback, CKR_HOST_MEMORY},
        // a key's data limit: CKR_EXCEEDED_MAX_ITERATIONS
        {kCoreDataLimit, kNoFallback, 0x1B5},
        {kTransportTransactionFailed, kNoFallback, CKR_DEVICE_ERROR},
        {kTransportTransactionFailed, pinIncorrect, CKR_PIN_INCORRECT},
        {kCoreBadHandle, functionFailed, CKR_FUNCTION_FAILED},
        {kCertificateParamSetUnsupported, kNoFallback, 0x95000007},
        {kCertificateParamSetUnsupported, functionFailed, CKR_FUNCTION_FAILED},
        {kChainCertificateRevoked, kNoFallback, 0xA3A00006},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toCkr(c.status, c.fallback), c.expected)
            << std::hex << statusCode(c.status) << " / " << c.fallback.ckr();
        // A layer that picks its fallback early leaves the entry point the
        // same answer as a fallback given at the entry point.
        if (c.fallback.named()) {
            EXPECT_EQ(toCkr(withFallback(c.status, statusOf(c.fallback.ckr()))), c.expected)
                << std::hex << statusCode(c.status) << " / " << c.fallback.ckr();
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
            if (answer.answer.isCodeAsItIs()) {
                EXPECT_EQ(rv, code);
                const bool certificateRoutines = code >= 0x94000000u && code <= 0x95FFFFFFu;
                const bool chainResults = code >= chain_result::kCertificateUndecodable &&
                                          code <= chain_result::kIssuerNotFound;
                EXPECT_TRUE(certificateRoutines || chainResults) << std::hex << code;
            } else if (code == answer.first) {
                EXPECT_EQ(rv, answer.answer.ckr());
            }
        }
        if (!answer.answer.isCodeAsItIs()) {
            const CK_RV ckr = answer.answer.ckr();
            EXPECT_TRUE(isStandardCkr(ckr) || ckr == 0x1B5) << std::hex << ckr;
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
        {kCoreRsaBadBlock, CKR_ENCRYPTED_DATA_INVALID},
        {kCoreRsaPublicOpFailure, CKR_FUNCTION_FAILED},
        {statusOf(statusCode(kCoreRsaPrivateOpFailure) - 16), CKR_FUNCTION_FAILED},
        {kCorePrngSelfTestFailed, CKR_FUNCTION_FAILED},
        {kCoreBadDataLength, CKR_DATA_LEN_RANGE},
        {kCoreGost94KeyOutOfRange, CKR_FUNCTION_FAILED},
        {kCoreGostKeyNotOnCurve, CKR_FUNCTION_FAILED},
        {kCoreEcdsaKeyXOutOfRange, CKR_FUNCTION_FAILED},
        {kCorePrivateScalarOutOfRange, CKR_FUNCTION_FAILED},
        {kModuleMissing, CKR_FUNCTION_FAILED},
        {kModuleNoMemory, CKR_HOST_MEMORY},
        {kTransportTransmitFailed, CKR_DEVICE_ERROR},
        {kTransportConnectFailed, CKR_DEVICE_ERROR},
        {kTransportDisconnectFailed, CKR_DEVICE_ERROR},
        {kTransportReconnectFailed, CKR_DEVICE_ERROR},
        {kTransportTransactionFailed, CKR_DEVICE_ERROR},
        {kCardSignatureArguments, CKR_ARGUMENTS_BAD},
        {kAppletNoChannel, CKR_DEVICE_ERROR},
        {kAppletBadArgument, CKR_ARGUMENTS_BAD},
        {kAppletBadIndex, CKR_DEVICE_MEMORY},
        {kAppletExists, CKR_DEVICE_ERROR},
        {kAppletKeyAbsent, CKR_DEVICE_ERROR},
        {kAppletNoAttributeFile, CKR_DEVICE_ERROR},
        {kAppletUnexpectedContent, CKR_DEVICE_ERROR},
        {kAppletTlvAbsent, CKR_DEVICE_ERROR},
        {kAppletTlvTwice, CKR_DEVICE_ERROR},
        {kAppletTlvOverrun, CKR_DEVICE_ERROR},
        {kCardSignNoMemory, CKR_HOST_MEMORY},
        {kCardSignHashUnbound, CKR_FUNCTION_FAILED},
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
        {kCertificateRequestNotEncodable, 0x95000003},
        {kCertificateSignatureMismatch, 0x95000006},
        {kChainCertificateUndecodable, 0xA3A00002},
        {kChainCertificateOutOfDate, 0xA3A00003},
        {kChainCertificateBadSignature, 0xA3A00004},
        {kChainRevocationListUndecodable, 0xA3A00005},
        {kChainCertificateRevoked, 0xA3A00006},
        {kChainIssuerNotFound, 0xA3A00007},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toCkr(c.status), c.expected) << std::hex << statusCode(c.status);
    }
}

}  // namespace
}  // namespace status_table_test
}  // namespace kamvo
