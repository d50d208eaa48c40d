#pragma once

#include <cstdint>

#include "pkcs11-module/core/service_handles.h"

// Wrapping a registry key under a key-encryption key with the GOST 28147-89
// key wrap of RFC 4357, the KEK used as it is (0x20), diversified with the
// UKM (0x21, CryptoPro key wrap) or passed through KDF_TREE (0x22).
namespace kamvo {

inline constexpr uint32_t kWrapPlain = 0x20;
inline constexpr uint32_t kWrapCryptoPro = 0x21;
inline constexpr uint32_t kWrapKdfTree = 0x22;

// Writes the 44-byte blob UKM || encrypted key || MAC; the output length
// must be exactly 44 (else it is set to 44 and 0x80000007 answered).
Status cryptoWrapKey(uint32_t mode, uint32_t sboxSet, CryptoHandle kekHandle,
                     CryptoHandle keyHandle, const uint8_t* ukm, uint32_t ukmLength,
                     uint8_t* output, uint32_t* outputLength);
// A blob whose MAC does not match answers 0x80000012 and makes no key.
Status cryptoUnwrapKey(uint32_t mode, uint32_t sboxSet, CryptoHandle kekHandle, const uint8_t* blob,
                       uint32_t blobLength, uint8_t keyType, CryptoHandle* handleOut);

}  // namespace kamvo
