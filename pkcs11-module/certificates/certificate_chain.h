#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/shared_codes.h"
#include "pkcs11-module/core/status_table.h"

// The chain check behind KamvoPKCS11_VerifyCertificate, on DER bytes: X.509
// certificates and revocation lists decoded with the module's ASN.1 types,
// GOST R 34.10 signatures checked with the crypto core.
namespace kamvo {

inline constexpr uint32_t kChainVerified = 0;
// The results the signing library tells apart.
using chain_result::kCertificateBadSignature;
using chain_result::kCertificateOutOfDate;
using chain_result::kCertificateRevoked;
using chain_result::kCertificateUndecodable;
using chain_result::kIssuerNotFound;
using chain_result::kRevocationListUndecodable;
// The others reach the library as they are.
inline constexpr uint32_t kChainTooLong = 0x200;  // CKR_FUNCTION_REJECTED
inline constexpr uint32_t kUnsupportedAlgorithm = 0x95000007;
inline constexpr uint32_t kSignatureMismatch = 0x95000006;
inline constexpr uint32_t kVerifierNoMemory = 0x95000001;
inline constexpr uint32_t kSerialUnusable = 0x95000002;

class DecodedCertificate;
class DecodedRevocationList;

std::shared_ptr<DecodedCertificate> decodeCertificate(const uint8_t* der, size_t length);
std::shared_ptr<DecodedRevocationList> decodeRevocationList(const uint8_t* der, size_t length);

struct ChainResult {
    uint32_t status;
    uint32_t failedIndex;  // in the chain list
};

// Walks from chain[0] up to a trusted certificate at the time now (seconds
// since 1970).
ChainResult verifyChain(const std::vector<std::shared_ptr<DecodedCertificate>>& chain,
                        const std::vector<std::shared_ptr<DecodedCertificate>>& trusted,
                        const std::vector<std::shared_ptr<DecodedRevocationList>>& revocationLists,
                        int64_t now);

// The signature of certificate (its to-be-signed bytes, algorithm and
// signature) checked with the issuer's key.
uint32_t verifyCertificateWith(const DecodedCertificate& certificate,
                               const DecodedCertificate& issuer);

}  // namespace kamvo
