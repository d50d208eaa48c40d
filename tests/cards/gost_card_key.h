#pragma once

// GOST R 34.10-2001 key pairs and GOST R 34.11-94 hashes as the simulated
// cards compute them: with OpenSSL and its GOST engine, never with our own
// cryptography, so a card's answers are an independent check of the signer.
//
// Everything here is in the engine's byte order: a digest as the engine's
// md_gost94 gives it, a signature as s then r (each big-endian). Public keys
// are X then Y, each big-endian. Each card keeps its own order on top.

#include <memory>

#include "common/bytes.h"

namespace cards {

class GostCardKey {
public:
    // paramset: the engine's letter of a CryptoPro set ('A', 'B', 'C') or
    // '0' for the test set; with long512 a GOST R 34.10-2012-512 key on
    // the TC26 set of that letter. std::runtime_error when the engine cannot.
    static GostCardKey generate(char paramset, bool long512 = false);
    // A key with only its public part (X then Y); 128 bytes make a
    // 512-bit key.
    static GostCardKey fromPublic(char paramset, const Bytes& publicKey);
    // A key of the private value d (big-endian), its point computed.
    static GostCardKey fromPrivate(char paramset, const Bytes& d, bool long512 = false);
    // A key as stored(): d, X, Y, 32 bytes each (64 for a 512-bit key).
    static GostCardKey fromStored(char paramset, const Bytes& stored);

    Bytes stored() const;
    Bytes publicKey() const;
    Bytes sign(const Bytes& digest) const;
    // A DER certificate of this key, signed by itself, with the serial
    // (big-endian) and empty subject and issuer names, valid for a year.
    Bytes selfSignedCertificate(const Bytes& serial) const;
    bool verify(const Bytes& digest, const Bytes& signature) const;
    // The 32-byte key that VKO GOST R 34.10-2012 with GOST R 34.11-2012-256
    // agrees between this private key and the peer's public key (X then Y,
    // as long as this key's) for the 8-byte UKM, as the engine gives it.
    Bytes agree(const Bytes& peerPublicKey, const Bytes& ukm) const;

private:
    struct Key;
    explicit GostCardKey(std::shared_ptr<Key> key) : key_(std::move(key)) {}
    std::shared_ptr<Key> key_;
};

// GOST R 34.11-94 with the CryptoPro parameters (the engine's md_gost94).
Bytes gostHash94(const Bytes& data);
// GOST R 34.11-2012 with 256 bits (the engine's md_gost12_256).
Bytes gostHash2012_256(const Bytes& data);
Bytes gostHash2012_512(const Bytes& data);
// The engine letter of a parameter-set code of the UMarv2Key and MSKeyK
// cards (1 B, 2 A, 3 C, 4 the test set); 0 for an unknown code.
char paramsetOfCode(uint8_t code);

}  // namespace cards
