#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

// The GOST 28147-89 key wrap of RFC 4357 (section 6.1), the CryptoPro KEK
// diversification (6.5) and the CryptoPro key wrap built from the two (6.3).
// Substitution sets are passed as their eight rows (sboxSetRows); keys are
// 32 bytes, the UKM 8.
namespace icrypto {

using Gost28147SboxRows = const uint8_t (*)[16];

inline constexpr size_t kGost28147UkmSize = 8;

// The KEK diversified with the UKM into out (may be kek itself).
void gost28147DiversifyKek(Gost28147SboxRows rows, const uint8_t* kek, const uint8_t* ukm,
                           uint8_t* out);

// encrypted (32 bytes) = the key in ECB under kek; mac (4 bytes) = the MAC of
// the key under kek with the UKM as its starting value.
void gost28147WrapKey(Gost28147SboxRows rows, const uint8_t* kek, const uint8_t* key,
                      const uint8_t* ukm, uint8_t* encrypted, uint8_t* mac);
// False, with nothing written to key, when the MAC does not match.
bool gost28147UnwrapKey(Gost28147SboxRows rows, const uint8_t* kek, const uint8_t* ukm,
                        const uint8_t* encrypted, const uint8_t* mac, uint8_t* key);

struct WrappedKey {
    Bytes encryptedKey;  // 32 bytes
    Bytes mac;           // 4 bytes
};

// The CryptoPro key wrap: the KEK diversified with the UKM, then wrapped.
WrappedKey cryptoProWrapKey(Gost28147SboxRows rows, const Bytes& kek, const Bytes& key,
                            const Bytes& ukm);
// The key, or an empty value when the sizes are wrong or the MAC does not
// match.
Bytes cryptoProUnwrapKey(Gost28147SboxRows rows, const Bytes& kek, const Bytes& ukm,
                         const WrappedKey& wrapped);

}  // namespace icrypto
