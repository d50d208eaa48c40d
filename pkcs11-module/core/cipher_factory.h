#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "pkcs11-module/core/cipher_mode.h"
#include "pkcs11-module/core/gost28147_contexts.h"
#include "pkcs11-module/core/mac_context.h"
#include "pkcs11-module/core/status.h"

// The one place that maps what the mechanism table names (the core's
// cipher, mode and MAC ids, cipher_service.h and mac_service.h) to the class
// that computes it, keyed.
namespace kamvo {

// A symmetric cipher in one mode and direction (0 encrypts, 1 decrypts).
// meshing is the GOST 28147-89 key's counter-off flag; sbox serves GOST
// 28147-89 only.
struct CipherModeChoice {
    uint32_t cipherId = 0;
    uint32_t mode = 0;
    uint32_t direction = 0;
    std::span<const uint8_t> key;
    bool meshing = false;
    std::span<const uint8_t> iv;
    SboxRows sbox = nullptr;
};

// The mode keyed and ready, or the status that stopped it: kCoreUnsupported
// for an unknown cipher, kCoreBadMode for a mode the cipher does not have.
Result<std::unique_ptr<CipherMode>> makeCipherMode(const CipherModeChoice& choice);

// RSA decryption with a private key: a modulus-long block at a time, in
// mode 6 (PKCS#1 v1.5) or 7 (OAEP over oaepHash, an RSA hash id).
struct RsaDecryptionChoice {
    uint32_t modulusBits = 0;
    uint32_t publicExponent = 0;
    std::span<const uint8_t> privateExponent;
    std::span<const uint8_t> modulus;
    uint32_t mode = 0;
    uint32_t oaepHash = 0;
};

Result<std::unique_ptr<CipherMode>> makeRsaDecryption(const RsaDecryptionChoice& choice);

// A block-cipher MAC (kMacGost28147, kMacMagma, kMacKuznyechik) keyed with
// key; sbox and meshing serve GOST 28147-89 only.
struct BlockMacChoice {
    uint32_t macType = 0;
    std::span<const uint8_t> key;
    SboxRows sbox = nullptr;
    bool meshing = false;
};

// kCoreUnsupported for another type.
Result<std::unique_ptr<MacContext>> makeBlockMac(const BlockMacChoice& choice);

// An HMAC over one of the HMAC hash ids (hmac_kdf.h); sbox only for the
// GOST R 34.11-94 hash.
Result<std::unique_ptr<MacContext>> makeHmac(uint32_t hmacId, std::span<const uint8_t> key,
                                             SboxRows sbox);

}  // namespace kamvo
