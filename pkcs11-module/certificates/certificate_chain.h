#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pkcs11-module/core/status_table.h"

// The chain check behind KamvoPKCS11_VerifyCertificate, on DER bytes: X.509
// certificates and revocation lists decoded with the module's ASN.1 types,
// GOST R 34.10 signatures checked with the crypto core.
namespace kamvo {

class DecodedCertificate;
class DecodedRevocationList;

std::shared_ptr<DecodedCertificate> decodeCertificate(const uint8_t* der, size_t length);
std::shared_ptr<DecodedRevocationList> decodeRevocationList(const uint8_t* der, size_t length);

// kStatusOk, or where the chain fails: kChainCertificateOutOfDate,
// kChainCertificateRevoked, kChainCertificateBadSignature, kChainIssuerNotFound,
// kCkr<CKR_FUNCTION_REJECTED> (a chain longer than its certificates' path-length
// limits allow) or kCertificateInputUnusable.
struct ChainResult {
    Status status;
    uint32_t failedIndex;  // in the chain list
};

// Walks from chain[0] up to a trusted certificate at the time now (seconds
// since 1970).
ChainResult verifyChain(const std::vector<std::shared_ptr<DecodedCertificate>>& chain,
                        const std::vector<std::shared_ptr<DecodedCertificate>>& trusted,
                        const std::vector<std::shared_ptr<DecodedRevocationList>>& revocationLists,
                        int64_t now);

// The signature of certificate (its to-be-signed bytes, algorithm and
// signature) checked with the issuer's key: kStatusOk,
// kCertificateSignatureMismatch, kCertificateParamSetUnsupported or
// kCertificateNoMemory.
Status verifyCertificateWith(const DecodedCertificate& certificate,
                             const DecodedCertificate& issuer);

}  // namespace kamvo
