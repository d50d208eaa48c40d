#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "pkcs11-module/core/service_handles.h"

// The public-key service: checks bound to a signature algorithm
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

// A public key as its coordinates (GOST R 34.10-94: x is y and y stays
// empty; RSA: x is the modulus).
struct PublicKeyValue {
    std::span<const uint8_t> x;
    std::span<const uint8_t> y;
};

// A public key's signature check with its algorithm's group, curve or RSA
// exponent bound: one kind per algorithm family (GOST R 34.10-2012 and 2001,
// ECDSA, GOST R 34.10-94, RSA), each checking the lengths its family asks
// for before it verifies.
class SignatureCheck {
public:
    virtual ~SignatureCheck() = default;
    // kStatusOk when the signature verifies, kCoreSignatureInvalid when it
    // does not, kCoreBadArgument for lengths the family does not take.
    virtual Status verify(const PublicKeyValue& key, std::span<const uint8_t> hash,
                          std::span<const uint8_t> signature) const = 0;
};

// One signature check of the service: an algorithm and its group, curve or
// RSA exponent, bound by setParams.
class PublicKeyCheck final : public ServiceObject {
public:
    // Binds the algorithm and its set (or exponent number); for the curves
    // it also makes sure the base point's fixed-base table exists. May be
    // called again to rebind. A refused set leaves the algorithm without
    // parameters, and verification on it answers kCoreBadHandle.
    Status setParams(uint32_t algorithm, uint32_t set);
    // kStatusOk when the signature verifies, kCoreSignatureInvalid when it
    // does not.
    Status verify(const PublicKeyValue& key, std::span<const uint8_t> hash,
                  std::span<const uint8_t> signature) const;

private:
    template <typename Check, typename... Args>
    Status bind(Args&&... args);

    uint32_t algorithm_ = 0;                 // 0 until parameters are set
    std::unique_ptr<SignatureCheck> check_;  // null while the set is refused
};

// A new unbound check, or null when memory runs out.
std::unique_ptr<PublicKeyCheck> makePublicKeyCheck();

}  // namespace kamvo
