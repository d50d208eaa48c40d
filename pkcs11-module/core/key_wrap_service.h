#pragma once

#include <cstdint>
#include <span>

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
