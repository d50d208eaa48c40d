#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "pkcs11-module/core/gost28147_sbox_set.h"
#include "pkcs11-module/core/hash_context.h"
#include "pkcs11-module/core/mac_context.h"
#include "pkcs11-module/core/service_handles.h"
#include "pkcs11-module/core/status.h"

// Keyed hashes and key derivation of the core: the HMAC context over ten
// hashes, PBKDF2, KDF_TREE over HMAC-Streebog-256, the CryptoPro KEK
// diversification, and the entries that turn a registry key into a new one.
namespace kamvo {

// HMAC hash ids.
inline constexpr uint32_t kHmacMd2 = 1;
inline constexpr uint32_t kHmacMd5 = 2;
inline constexpr uint32_t kHmacSha1 = 3;
inline constexpr uint32_t kHmacSha224 = 4;
inline constexpr uint32_t kHmacSha256 = 5;
inline constexpr uint32_t kHmacSha384 = 6;
inline constexpr uint32_t kHmacSha512 = 7;
inline constexpr uint32_t kHmacGost3411_94 = 8;
inline constexpr uint32_t kHmacStreebog256 = 9;
inline constexpr uint32_t kHmacStreebog512 = 10;

inline constexpr uint32_t kHmacMaxBlock = 128;

// An HMAC (RFC 2104) over one of the ten hashes, keyed when it is made,
// one message per key. Replaces the tagged HmacContext record with
// hmacNew, hmacInit and hmacFree: make is hmacInit on a new record, and
// update, final and length are hmacUpdate, hmacFinal and hmacLength. Once
// final has run, update and final answer kCoreBadHandle, as a record whose
// ready flag is cleared.
class HmacContext final : public MacContext {
public:
    // kCoreUnsupported for another hash id. The S-box rows serve id 8 only,
    // which refuses to start without them (kCoreBadArgument).
    static Result<std::unique_ptr<HmacContext>> make(uint32_t hashId, std::span<const uint8_t> key,
                                                     SboxRows sbox);
    // Over a hash as makeHash takes it.
    static Result<std::unique_ptr<HmacContext>> make(const HashChoice& choice,
                                                     std::span<const uint8_t> key);
    HmacContext(const HmacContext&) = delete;
    HmacContext& operator=(const HmacContext&) = delete;
    ~HmacContext() override;

    Status update(std::span<const uint8_t> data) override;
    Status final(std::span<uint8_t> mac) override;
    uint32_t length() const override { return outputLength_; }

private:
    HmacContext() = default;
    Status keyWith(const HashChoice& choice, std::span<const uint8_t> key);

    std::unique_ptr<HashContext> hash_;
    uint32_t blockLength_ = 0;
    uint32_t outputLength_ = 0;
    uint8_t innerPad_[kHmacMaxBlock] = {};
    uint8_t outerPad_[kHmacMaxBlock] = {};
    bool ready_ = false;
};

Status hmacCompute(uint32_t hashId, std::span<const uint8_t> data, std::span<const uint8_t> key,
                   uint8_t* output, uint32_t* lengthOut);
// The plain hash of an HMAC hash id (1..7, 9, 10) over first followed by
// second; lengthOut (optional) receives the digest length.
Status hashOfParts(uint32_t hashId, std::span<const uint8_t> first, std::span<const uint8_t> second,
                   uint8_t* output, uint32_t* lengthOut);
Status hmacGost3411_94(uint32_t sboxSet, const uint8_t* key, size_t keyLength, const uint8_t* data,
                       size_t dataLength, uint8_t* output);

// The GOST R 34.11-94 pseudo-random function (id 8) runs with set 7, the
// CryptoPro set.
Status pbkdf2(uint32_t hashId, std::span<const uint8_t> password, std::span<const uint8_t> salt,
              std::span<uint8_t> output, uint32_t iterations);
// PBKDF2 whose PRF is HMAC-GOST R 34.11-94 over the digest as RFC 5831
// prints it (as OpenSSL's GOST engine computes it), with the S-box set
// (1..8) of the caller's hash parameter set. pbkdf2 with id 8 keys its HMAC
// with the most significant byte first, which keys made earlier rely on.
Status pbkdf2Gost3411_94Standard(uint32_t sboxSet, std::span<const uint8_t> password,
                                 std::span<const uint8_t> salt, std::span<uint8_t> output,
                                 uint32_t iterations);
// lengthBits / 8 bytes (a multiple of 256 bits); counter of counterBytes.
Status kdfTreeGost3411_2012_256(std::span<const uint8_t> key, uint32_t lengthBits,
                                uint32_t counterBytes, std::span<const uint8_t> seed,
                                uint8_t* output);
Status gost28147DiversifyKek(uint32_t sboxSet, const uint8_t* key, const uint8_t* ukm,
                             uint8_t* output);

// Targets (the core's algorithm ids): 0 generic secret (every byte), 1
// GOST 28147-89, 2 Magma, 3 Kuznyechik, 9..11 AES, 12 3DES.
Result<CryptoHandle> cryptoKeyFromBytes(std::span<const uint8_t> bytes, uint32_t target);

// How a key is derived. Modes: 0 copy, 1 GOST R 34.11-94 of key || UKM, 2
// HMAC-GOST R 34.11-94 twice, 3..7 KDF_TREE with a counter of 1, 1, 2, 3, 4
// bytes, 8 CryptoPro diversification; the S-box set for modes 1, 2 and 8;
// the target as cryptoKeyFromBytes takes it.
struct KeyDerivation {
    uint32_t mode = 0;
    uint32_t sboxSet = 0;
    std::span<const uint8_t> ukm;
    uint32_t target = 0;
};

// The source key is left as it was.
Result<CryptoHandle> cryptoKeyDerive(CryptoHandle keyHandle, const KeyDerivation& derivation);

}  // namespace kamvo
