#include "signer/pkcs11/pkcs11_result.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/algorithm_entries.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pki/x509_errors.h"
#include "signer/records/provider_errors.h"

namespace pkcs11 {

namespace {

// A device the module declares out of order.
constexpr CK_RV kDeviceOutOfOrder = 0x1B6;

// Results by which modules say a new key pair does not fit on the token,
// 0x80009108 being one vendor's own.
constexpr std::array<CK_RV, 5> kOutOfRoomResults{
    CKR_HOST_MEMORY, CKR_GENERAL_ERROR, CKR_FUNCTION_FAILED, CKR_DEVICE_MEMORY, 0x80009108};

}  // namespace

void checkResult(CK_RV rv) {
    switch (rv) {
        case CKR_OK:
            return;
        case CKR_CANCEL:
        case CKR_FUNCTION_CANCELED:
            throw FunctionCanceled();
        case CKR_FUNCTION_NOT_SUPPORTED:
            throw FunctionNotImplemented();
        case CKR_PIN_LEN_RANGE:
            throw PinLengthRange();
        case CKR_PIN_LOCKED:
            throw PinBlocked();
        case CKR_TOKEN_NOT_PRESENT:
            throw DeviceNotFound();
        case kDeviceOutOfOrder:
            throw InvalidDevice();
        default:
            throw Exception(rv);
    }
}

void checkKeyPairResult(CK_RV rv) {
    if (std::find(kOutOfRoomResults.begin(), kOutOfRoomResults.end(), rv) !=
        kOutOfRoomResults.end()) {
        throw CardIsFull();
    }
    checkResult(rv);
}

CK_MECHANISM_TYPE digestAlgorithm(const Algorithm& algorithm) {
    namespace a = algorithms;
    static const std::array<std::pair<AlgorithmEntry, CK_MECHANISM_TYPE>, 8> mechanisms{{
        {a::kGost3411_94, CKM_GOSTR3411},
        {a::kGost3411_2012_256, CKM_GOSTR3411_12_256},
        {a::kGost3411_2012_512, CKM_GOSTR3411_12_512},
        {a::kSha1, CKM_SHA_1},
        {a::kSha224, CKM_SHA224},
        {a::kSha256, CKM_SHA256},
        {a::kSha384, CKM_SHA384},
        {a::kSha512, CKM_SHA512},
    }};
    for (const auto& [entry, mechanism] : mechanisms) {
        if (Algorithm(entry) == algorithm) {
            return mechanism;
        }
    }
    throw UnsupportedAlgorithm(algorithm.name());
}

}  // namespace pkcs11
