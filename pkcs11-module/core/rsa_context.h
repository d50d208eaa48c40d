#pragma once

#include <mbedtls/bignum.h>

#include <cstdint>

#include "pkcs11-module/core/status.h"

// RSA keys of the crypto core over mbed TLS integers: PKCS#1 v1.5 signature
// verification for the public-key service, and private-key decryption
// (PKCS#1 v1.5 and OAEP) for the cipher service. The core never signs or
// encrypts with RSA.
namespace kamvo {

inline constexpr uint32_t kRsaTag = 0xE1E1E1E1;

// Blocks of up to 4096-bit moduli.
inline constexpr uint32_t kRsaMinModulusBytes = 16;
inline constexpr uint32_t kRsaMaxModulusBytes = 512;

// Hash ids (the HMAC hash ids, with 0 for a hash given as it is signed).
inline constexpr uint32_t kRsaHashNone = 0;
inline constexpr uint32_t kRsaHashMd5 = 2;
inline constexpr uint32_t kRsaHashSha1 = 3;
inline constexpr uint32_t kRsaHashSha224 = 4;
inline constexpr uint32_t kRsaHashSha256 = 5;
inline constexpr uint32_t kRsaHashSha384 = 6;
inline constexpr uint32_t kRsaHashSha512 = 7;

// Public-exponent codes, as the cipher and public-key services take them.
// 45 stands for the decimal 10001, the exponent bytes 27 11 read as decimal.
inline constexpr uint32_t kRsaExponent3 = 44;
inline constexpr uint32_t kRsaExponent10001 = 45;
inline constexpr uint32_t kRsaExponent65537 = 46;

// The exponent of a code, or 0 for an unknown code.
uint32_t rsaExponentOfCode(uint32_t code);

struct RsaContext {
    uint32_t tag;
    uint32_t modulusLength;  // k, bytes
    uint32_t modulusBits;
    mbedtls_mpi n;
    mbedtls_mpi e;
    mbedtls_mpi d;   // empty in a public context
    mbedtls_mpi rn;  // R^2 mod N, filled by the first exponentiation
};

// An empty context, or null when memory runs out.
RsaContext* rsaNew();
// Releases (and wipes) the numbers and the record; a foreign record is left.
void rsaFree(RsaContext* context);
// Loads (or reloads) a key. modulus and privateExponent (null for a public
// key) are k = ceil(bits / 8) bytes, big-endian. An allocation failure of the
// integer library comes back as its own negative code.
Status rsaInit(RsaContext* context, uint32_t modulusBits, uint32_t publicExponent,
               const uint8_t* privateExponent, const uint8_t* modulus);
// 0 for a valid PKCS#1 v1.5 signature (k bytes) over hash, kCoreSignatureInvalid when the
// block has the expected form but another digest, kRsaBadBlock when it has not.
Status rsaVerify(RsaContext* context, uint32_t hashId, const uint8_t* hash, uint32_t hashLength,
                 const uint8_t* signature);
// input is k bytes. A message longer than *outputLength answers kCoreBufferTooSmall
// and leaves the length as it was.
Status rsaDecryptPkcs1v15(RsaContext* context, const uint8_t* input, uint8_t* output,
                          size_t* outputLength);
// Hash ids 3, 5, 6, 7, with the empty label. A message longer than
// *outputLength answers kCoreBufferTooSmall with the needed length written back.
Status rsaDecryptOaep(RsaContext* context, uint32_t hashId, const uint8_t* input, uint8_t* output,
                      size_t* outputLength);
// C^D mod N of the k-byte input, as a k-byte block.
Status rsaPrivateOp(RsaContext* context, const uint8_t* input, uint8_t* block);
// MGF1 with SHA-1, SHA-256, SHA-384 or SHA-512 (hash ids 3, 5, 6, 7); another
// id leaves the mask zero.
void rsaMgf1(uint32_t hashId, const uint8_t* seed, uint32_t seedLength, uint8_t* mask,
             uint32_t maskLength);

}  // namespace kamvo
