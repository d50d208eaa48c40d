#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "pkcs11-module/core/cipher_mode.h"
#include "pkcs11-module/core/gost28147_sbox_set.h"
#include "pkcs11-module/core/mac_context.h"
#include "pkcs11-module/core/status.h"

// The one place that maps what the mechanism table names (the core's
// cipher, mode and MAC ids, cipher_service.h and mac_service.h) to the class
// that computes it, keyed.
namespace kamvo {

// A block cipher mode keyed and ready, or the status that stopped it:
// kCoreUnsupported for an unknown cipher, kCoreBadMode for a mode the cipher
// does not have (GOST 28147-89 has ECB, its gamma and CFB).
Result<std::unique_ptr<CipherMode>> makeCipherMode(const ModeParams& params);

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

// A block-cipher MAC keyed with params.key: GOST 28147-89's, or the MAC of
// GOST R 34.13-2015 for Magma and Kuznyechik; params.mode and direction are
// not read. kCoreUnsupported for another cipher.
Result<std::unique_ptr<MacContext>> makeBlockMac(const ModeParams& params);

// An HMAC over one of the HMAC hash ids (hmac_kdf.h); sbox only for the
// GOST R 34.11-94 hash.
Result<std::unique_ptr<MacContext>> makeHmac(uint32_t hmacId, std::span<const uint8_t> key,
                                             SboxRows sbox);

}  // namespace kamvo
