#pragma once

#include <cstdint>
#include <utility>

#include "common/shared_codes.h"

// The one status type of the module, from the crypto core up to the entry
// points. 0 is success; values below 0x6000 are CKR values carried as they
// are, card status words travel as 16-bit values (0x6A82, 0x63C2), the
// crypto core answers 0x8000xxxx and the module's own layers 0x9xxxxxxx;
// the chain check's results are the vendor codes the signing library knows.
// The codes keep their numbers because an entry point that has no CKR of
// its own for one returns it as a vendor-defined CKR (top bit set); the
// entry points turn a status into their CKR value through toCkr.
//
// A name says its space: kCore (the crypto core), kModule (the module's
// own), kTransport (PC/SC), kCardSign and kCardSignature (the card
// signature routine), kApplet (the card applet), kCertificate (certificate
// requests and exports), kChain (the chain check's results), kSw (a card's
// status word) and kCkr (a CKR value, status_table.h).
namespace kamvo {

enum class Status : uint32_t {
    // Success, in every layer.
    kStatusOk = 0,
    // A known-answer self-test whose answer differs; initialisation reports
    // it as CKR_FUNCTION_FAILED, never as its number.
    kCoreSelfTestMismatch = 1,

    // Crypto core.
    kCoreNoMemory = 0x80000001,
    // Unknown service handle, or a context of another kind or not
    // initialised.
    kCoreBadHandle = 0x80000002,
    kCoreUnsupported = 0x80000004,
    // The cipher has no such mode, or the operation is not available for it.
    kCoreBadMode = 0x80000005,
    kCoreBadArgument = 0x80000006,
    kCoreBufferTooSmall = 0x80000007,
    // The signature does not verify (for RSA: a block in its proper form
    // over another hash).
    kCoreSignatureInvalid = 0x80000008,
    kCoreWrongKeyType = 0x80000009,
    kCoreUnknownKey = 0x8000000A,
    kCoreKeyInUse = 0x8000000C,
    kCoreUnwrapMacMismatch = 0x80000012,
    kCoreBuffersOverlap = 0x80000101,
    // A key's byte counter reached its limit.
    kCoreDataLimit = 0x80000102,
    // Bad RSA key parameters, a modulus length out of range, an input not
    // below the modulus, or an OAEP block that does not decode.
    kCoreDataInvalid = 0x80000701,
    // An RSA type-1 or type-2 block not in its form.
    kCoreRsaBadBlock = 0x80000702,
    // An integer-library failure c (negative) is reported as base + c.
    kCoreRsaPublicOpFailure = 0x80000A05,
    kCoreRsaPrivateOpFailure = 0x80000A06,
    kCorePrngSelfTestFailed = 0x80000A09,
    kCoreBadDataLength = 0x80000A04,
    // Public keys refused: GOST R 34.10-94 y of 0, 1 or not below p; GOST R
    // 34.10 curve points with x >= p, y = 0 or y >= p, or off the curve; the
    // same three for ECDSA.
    kCoreGost94KeyOutOfRange = 0x80000201,
    kCoreGostKeyXOutOfRange = 0x80000301,
    kCoreGostKeyYOutOfRange = 0x80000302,
    kCoreGostKeyNotOnCurve = 0x80000303,
    kCoreEcdsaKeyXOutOfRange = 0x80000501,
    kCoreEcdsaKeyYOutOfRange = 0x80000502,
    kCoreEcdsaKeyNotOnCurve = 0x80000503,
    // A private scalar of 0 or not below the order.
    kCorePrivateScalarOutOfRange = 0x80000A03,

    // A missing object, channel, context or argument; an answer that does
    // not fit its buffer.
    kModuleMissing = 0x90000001,
    kModuleNoMemory = 0x90000002,

    // PC/SC transport.
    kTransportTransmitFailed = 0x91000001,
    kTransportConnectFailed = 0x91000004,
    kTransportDisconnectFailed = 0x91000005,
    kTransportReconnectFailed = 0x91000008,
    kTransportTransactionFailed = 0x9100000A,
    // Raised by the card signature routine.
    kCardSignatureArguments = 0x9130,

    // Card applet.
    kAppletNoChannel = 0x92000001,
    kAppletBadArgument = 0x92000002,
    kAppletBadIndex = 0x92000003,
    kAppletExists = 0x92000004,
    kAppletKeyAbsent = 0x92000005,
    kAppletNoAttributeFile = 0x92000006,
    kAppletUnexpectedContent = 0x92000007,
    kAppletTlvAbsent = 0x920000A0,
    kAppletTlvTwice = 0x920000A1,
    kAppletTlvOverrun = 0x920000A2,

    // Card signature.
    kCardSignNoMemory = 0x93000001,
    kCardSignHashUnbound = 0x93000003,

    // Certificate requests and the chain check; the callers see these codes
    // as they are.
    kCertificateNoMemory = 0x95000001,
    // An argument missing, or a certificate whose serial number the
    // revocation check cannot use.
    kCertificateInputUnusable = 0x95000002,
    kCertificateRequestNotEncodable = 0x95000003,
    // A certificate's signature that its issuer's key does not verify.
    kCertificateSignatureMismatch = 0x95000006,
    // A signature algorithm, digest or parameter set the certificate
    // routines do not know.
    kCertificateParamSetUnsupported = 0x95000007,

    // Where a chain fails, in the vendor codes the signing library answers
    // (common/shared_codes.h); they reach it as they are.
    kChainCertificateUndecodable = chain_result::kCertificateUndecodable,
    kChainCertificateOutOfDate = chain_result::kCertificateOutOfDate,
    kChainCertificateBadSignature = chain_result::kCertificateBadSignature,
    kChainRevocationListUndecodable = chain_result::kRevocationListUndecodable,
    kChainCertificateRevoked = chain_result::kCertificateRevoked,
    kChainIssuerNotFound = chain_result::kIssuerNotFound,

    // Status words of the card that the module tells apart, and those the
    // module answers for the card: data the card would refuse (a command
    // not sent, data the card signature will not sign), a key of another
    // kind than the request's, and a request for another key.
    kSwSecurityNotSatisfied = 0x6982,
    kSwFileNotFound = 0x6A82,
    kSwWrongData = 0x6A80,
    kSwWrongKeyKind = 0x699B,
    kSwNotThisKey = 0x6A95,
};
using enum Status;

constexpr uint32_t statusCode(Status status) {
    return static_cast<uint32_t>(status);
}

// A status for a number from outside the module's own codes: a card's
// status word, or a CKR value that travels with the statuses.
constexpr Status statusOf(uint64_t code) {
    return static_cast<Status>(static_cast<uint32_t>(code));
}

// A value, or the status why there is none.
template <typename T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT: a value is a success
    Result(Status status) : status_(status) {}     // NOLINT: so is a status a failure
    bool ok() const { return status_ == Status::kStatusOk; }
    Status status() const { return status_; }
    const T& value() const { return value_; }
    T& value() { return value_; }

private:
    T value_{};
    Status status_ = Status::kStatusOk;
};

}  // namespace kamvo
