#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pkcs11-module/core/status.h"
#include "pki/crypto/montgomery.h"

// RSA keys of the crypto core over Montgomery powers: PKCS#1 v1.5 signature
// verification for the public-key service, and private-key decryption
// (PKCS#1 v1.5 and OAEP) for the cipher service. The core never signs or
// encrypts with RSA.
namespace kamvo {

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

// One RSA key, loaded when it is made; the integers are wiped when it goes.
// Replaces the tagged RsaContext record with rsaNew, rsaInit and rsaFree:
// make is rsaInit on a new record, verify rsaVerify, decryptPkcs1v15 and
// decryptOaep the two decryptions over rsaPrivateOp, and the MGF1 of
// rsaMgf1 is the OAEP decoding's own. A key cannot be reloaded; a refused
// key leaves nothing behind.
class RsaContext {
public:
    // modulus and privateExponent (empty for a public key) are k =
    // ceil(bits / 8) bytes, big-endian. kCoreDataInvalid for fewer than 128
    // bits, an exponent below 3 or a modulus shorter than k;
    // kCoreBadArgument for a modulus of another bit length; kCoreNoMemory
    // when the numbers cannot be held.
    static Result<std::unique_ptr<RsaContext>> make(uint32_t modulusBits, uint32_t publicExponent,
                                                    std::span<const uint8_t> privateExponent,
                                                    std::span<const uint8_t> modulus);
    RsaContext(const RsaContext&) = delete;
    RsaContext& operator=(const RsaContext&) = delete;
    ~RsaContext();

    // k, in bytes.
    size_t modulusLength() const { return modulusLength_; }

    // kStatusOk for a valid PKCS#1 v1.5 signature (k bytes) over hash,
    // kCoreSignatureInvalid when the block has the expected form but another
    // digest, kCoreRsaBadBlock when it has not.
    Status verify(uint32_t hashId, std::span<const uint8_t> hash,
                  std::span<const uint8_t> signature);
    // The message of a k-byte input written into output; kCoreBufferTooSmall
    // and nothing written when it does not fit; kCoreBadHandle for a public
    // key.
    Result<size_t> decryptPkcs1v15(std::span<const uint8_t> input, std::span<uint8_t> output);
    // The same with OAEP over hash id 3, 5, 6 or 7 and the empty label.
    Result<size_t> decryptOaep(uint32_t hashId, std::span<const uint8_t> input,
                               std::span<uint8_t> output);

private:
    RsaContext() = default;
    Status load(uint32_t modulusBits, uint32_t publicExponent,
                std::span<const uint8_t> privateExponent, std::span<const uint8_t> modulus);
    bool modulusLengthFits() const;
    // input^exponent mod N as a k-byte block; the secret exponent's power
    // takes the same steps for every input and exponent.
    Status exponentiate(const uint8_t* input, std::span<const uint8_t> exponent, bool secret,
                        uint8_t* block, Status failureBase);
    // C^D mod N of the k-byte input, as a k-byte block.
    Status privateOperation(const uint8_t* input, uint8_t* block);

    uint32_t modulusLength_ = 0;
    std::vector<uint8_t> modulus_;  // k bytes
    // Made for an odd modulus of a length the operations serve.
    std::shared_ptr<const icrypto::MontgomeryModulus> montgomery_;
    uint8_t publicExponent_[4] = {};
    std::vector<uint8_t> privateExponent_;  // k bytes; empty in a public key
    bool hasPrivateExponent_ = false;
};

}  // namespace kamvo
