#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// RSA signature checks with PKCS#1 v1.5 blocks (RFC 8017 8.2.2 and 9.2), one
// for everything that verifies an RSA signature: the PKCS#11 module, the
// update check and the CryptoAPI stand-in. The integers are montgomery.h's.
namespace icrypto {

// Which DigestInfo a block carries. `bare` puts the given bytes right after
// the padding: a raw digest, or a DigestInfo the caller encoded itself.
enum class Pkcs1Digest { bare, md5, sha1, sha224, sha256, sha384, sha512 };

// True when `block` (the k bytes the public operation gave) is exactly an
// encoding of `digest`: 00 01, at least eight FF bytes, 00, the DigestInfo,
// the digest. All k bytes are compared. SHA-1 is accepted with and without
// NULL parameters, as signers of both kinds are in use. A digest of another
// length than the kind's gives false.
bool pkcs1v15BlockMatches(std::span<const uint8_t> block, Pkcs1Digest kind,
                          std::span<const uint8_t> digest) noexcept;

// The k-byte block that encodes digest: 00 01, FF bytes, 00, the kind's
// DigestInfo (SHA-1 with NULL parameters), the digest. Nothing when the
// digest's length is not the kind's or k leaves fewer than eight FF bytes.
std::optional<std::vector<uint8_t>> pkcs1v15Block(size_t k, Pkcs1Digest kind,
                                                  std::span<const uint8_t> digest);

// S^e mod n, as many bytes as the modulus has (big-endian in and out; leading
// zero bytes of the modulus and the exponent are ignored). Nothing when the
// key cannot be used (even modulus, exponent below 3), when the signature is
// not as long as the modulus, or when it is not below the modulus.
std::optional<std::vector<uint8_t>> rsaPublicOperation(std::span<const uint8_t> modulus,
                                                       std::span<const uint8_t> publicExponent,
                                                       std::span<const uint8_t> signature);

// The whole check: the public operation, then the block. False on any failure.
bool pkcs1v15Verify(std::span<const uint8_t> modulus, std::span<const uint8_t> publicExponent,
                    Pkcs1Digest kind, std::span<const uint8_t> digest,
                    std::span<const uint8_t> signature) noexcept;

}  // namespace icrypto
