#pragma once

#include <cstdint>
#include <span>

#include "pkcs11-module/core/service_handles.h"

// The public-key service: handles of list 4 bound to a signature algorithm
// and its group, curve or RSA exponent, which then check signatures over
// hashes for public keys passed with each call. Every number crosses this
// interface big-endian, a signature as r then s; the service never reverses
// or swaps bytes.
namespace kamvo {

// Algorithm numbers.
inline constexpr uint32_t kPkeyGost94 = 6;
inline constexpr uint32_t kPkeyGost256 = 7;
inline constexpr uint32_t kPkeyGost512 = 8;
inline constexpr uint32_t kPkeyEcdsa = 22;
inline constexpr uint32_t kPkeyRsa1024 = 23;
inline constexpr uint32_t kPkeyRsa2048 = 27;

// RSA public-exponent numbers, given in place of a set number: 44 → 3,
// 45 → 10001 (decimal), 46 → 65537.

class EcCurve;
class Gost94Group;

struct PublicKeyEntry : ServiceContext {
    uint32_t algorithm;        // 0 until parameters are set
    const EcCurve* curve;      // algorithms 7, 8, 22
    const Gost94Group* group;  // algorithm 6
    uint32_t exponent;         // algorithms 23..27
};

CryptoHandle* pkeyCreate();
// Binds the algorithm and its set (or exponent number); for the curves it
// also makes sure the base point's fixed-base table exists. May be called
// again to rebind. A refused set leaves the algorithm without parameters,
// and verification on it answers 0x80000002.
Status pkeySetParams(CryptoHandle* handle, uint32_t algorithm, uint32_t set);
// A public key as its coordinates (GOST R 34.10-94: x is y and y stays
// empty; RSA: x is the modulus).
struct PublicKeyValue {
    std::span<const uint8_t> x;
    std::span<const uint8_t> y;
};

// kCoreOk when the signature verifies, kCoreSignatureInvalid when it does
// not.
Status pkeyVerify(CryptoHandle* handle, const PublicKeyValue& key, std::span<const uint8_t> hash,
                  std::span<const uint8_t> signature);
void pkeyDestroy(CryptoHandle* handle);

}  // namespace kamvo
