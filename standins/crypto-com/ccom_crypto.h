#pragma once

// The library's own key protection and randomness, over the GOST primitives:
// the keys a PSE derives, the private-key encodings and the entropy pool.

#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace ccom_impl {

inline constexpr size_t kPartSize = 32;
inline constexpr size_t kPrivateKeySize = 32;

// GOST R 34.11-94 with the CryptoPro parameter set.
Bytes hash(const Bytes& data);
// HMAC with that hash (block size 32).
Bytes hmac(const Bytes& key, const Bytes& data);

// What a key was made for: its algorithm id and curve code.
struct KeyKind {
    uint32_t algorithm = 0;
    int32_t curve = 0;
};

// The private key's size: 64 bytes for GOST R 34.10-2012-512 keys, else 32.
size_t privateKeySize(const KeyKind& kind);

// The two keys a PSE gives its private keys: one to encrypt, one to check.
struct PseKeys {
    Bytes encryption;
    Bytes integrity;
    ~PseKeys();
};

PseKeys derivePseKeys(const Bytes& mk, const Bytes& kek);

// The raw form (protected by the PSE alone; short, and never beginning with
// 0x30) and the password form (a DER SEQUENCE with its own salt and
// iteration count). Both carry a MAC that is checked before anything is
// decrypted.
Bytes encodeRaw(const PseKeys& keys, const KeyKind& kind, const Bytes& privateKey);
Bytes encodeWithPassword(const PseKeys& keys, const KeyKind& kind, const Bytes& privateKey,
                         const std::string& password);
// The private key, or nothing when the MAC does not match (a wrong password
// or another PSE). kind is filled from the encoding.
std::optional<Bytes> decodeRaw(const PseKeys& keys, const Bytes& encoded, KeyKind& kind);
std::optional<Bytes> decodeWithPassword(const PseKeys& keys, const Bytes& encoded,
                                        const std::string& password, KeyKind& kind);

// Bytes from getrandom(2) mixed with the pool.
Bytes randomBytes(const Bytes& pool, size_t count);

}  // namespace ccom_impl
