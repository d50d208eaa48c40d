#pragma once

// RSA key pairs of the CSP: a container may hold one instead of a GOST pair.
// It signs PKCS#1 v1.5 with SHA hashes and, like the CSPs it stands in for,
// keeps no certificate of its own: an RSA key's certificate lives in "MY".
//
// Stored form: algorithm CALG_RSA_KEYX, parameter set rsaEncryption, hash
// SHA-256, the private exponent (big-endian, as long as the modulus) and the
// public key as a DER RSAPublicKey.

#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "pki/crypto/rsa_pkcs1.h"
#include "standins/cryptoapi-csp/container_folder.h"

namespace capi_csp {

// The key length in bits that a CryptGenKey call asks for: CALG_RSA_KEYX,
// or AT_KEYEXCHANGE or AT_SIGNATURE with a length in the upper 16 bits of
// the flags (GOST keys have no length to choose). 0 when the call asks for
// no RSA key.
uint32_t requestedRsaBits(uint32_t algorithm, uint32_t flags);

// A new pair; nothing for a length the CSP does not make.
std::optional<StoredKey> generateRsaKey(uint32_t bits);

bool isRsaKey(const StoredKey& key);

struct RsaPublicNumbers {
    Bytes modulus;  // big-endian
    uint32_t exponent = 0;
};
// Nothing when the stored key is no readable RSA key.
std::optional<RsaPublicNumbers> rsaPublicNumbers(const StoredKey& key);

// The DigestInfo kind of a SHA hash; nothing for the GOST hashes.
std::optional<icrypto::Pkcs1Digest> pkcs1DigestOf(uint32_t hashAlgorithmId);

// The signature of a hash value in CryptoAPI's order (least significant
// byte first); nothing for a hash that is no SHA hash.
std::optional<Bytes> rsaSignHash(const StoredKey& key, uint32_t hashAlgorithmId,
                                 const Bytes& hashValue);

// The certificate's subject key has the algorithm and these subjectPublicKey
// bits (the BIT STRING's content after its unused-bits octet).
bool certificateHasPublicKey(const Bytes& certificate, const std::string& algorithmOid,
                             const Bytes& keyBits);

}  // namespace capi_csp
