#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pkcs11-module/core/gost28147_sbox_set.h"
#include "pkcs11-module/core/service_handles.h"
#include "pkcs11-module/core/status.h"

// Wrapping a registry key under a key-encryption key with the GOST 28147-89
// key wrap of RFC 4357, the KEK used as it is (0x20), diversified with the
// UKM (0x21, CryptoPro key wrap) or passed through KDF_TREE (0x22).
namespace kamvo {

inline constexpr uint32_t kWrapPlain = 0x20;
inline constexpr uint32_t kWrapCryptoPro = 0x21;
inline constexpr uint32_t kWrapKdfTree = 0x22;

// The wrapping: its mode, the S-box set and the key-encryption key.
struct KeyWrapping {
    uint32_t mode = kWrapPlain;
    uint32_t sboxSet = 0;
    CryptoHandle kek = 0;
};

inline constexpr size_t kGost28147WrappedSize = 44;  // UKM, encrypted key, MAC

// The key wrap of RFC 4357 section 6 under kek: wrapped is UKM (8) ||
// ECB-encrypted key (32) || MAC of the key under the UKM (4).
Status gost28147KeyWrap(SboxRows sbox, const uint8_t* kek, const uint8_t* key, const uint8_t* ukm,
                        uint8_t* wrapped);
// kCoreUnwrapMacMismatch, with nothing written, when the MAC does not match.
Status gost28147KeyUnwrap(SboxRows sbox, const uint8_t* kek, const uint8_t* wrapped, uint8_t* key);

// Writes the 44-byte blob UKM || encrypted key || MAC; the output length
// must be exactly 44 (else it is set to 44 and kCoreBufferTooSmall
// answered). The UKM is 8 bytes.
Status cryptoWrapKey(const KeyWrapping& wrapping, CryptoHandle keyHandle,
                     std::span<const uint8_t> ukm, uint8_t* output, uint32_t* outputLength);
// A blob whose MAC does not match answers kCoreUnwrapMacMismatch and makes
// no key.
Result<CryptoHandle> cryptoUnwrapKey(const KeyWrapping& wrapping, std::span<const uint8_t> blob,
                                     uint8_t keyType);

}  // namespace kamvo
