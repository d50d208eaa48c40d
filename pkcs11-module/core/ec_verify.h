#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pkcs11-module/core/status.h"

// Signature checks on the core's built-in prime curves: GOST R 34.10-2001
// and GOST R 34.10-2012 (256- and 512-bit) and ECDSA up to P-521. The
// arithmetic, the curve data and the fixed-base tables are pki/crypto's,
// shared with the signer; every value here is public, so verification may
// run in variable time. Numbers are big-endian byte strings.
namespace kamvo {

// Field width of the ECDSA public-key and private-scalar fields: the value
// sits in the last coordinateBytes() bytes, the bytes before it are not read.
inline constexpr size_t kEcdsaFieldBytes = 72;

// A public key's coordinates, each as wide as its curve's form asks.
struct EcPublicPoint {
    const uint8_t* x = nullptr;
    const uint8_t* y = nullptr;
};

// Whether a verification multiplies the base point through the curve's
// shared fixed-base table or without it (the self-tests check both paths).
enum class BaseTable { Shared, Unused };

class EcCurve {
public:
    virtual ~EcCurve() = default;

    // Bytes of one coordinate (of the order for GOST hashes: the same).
    virtual size_t coordinateBytes() const = 0;
    // Builds the base point's fixed-base table (once per process); binding
    // a curve does this so that verifications on the binding share it.
    virtual Status prepareBaseTable() const = 0;
    // GOST: x and y of coordinateBytes(), a hash of coordinateBytes() and a
    // signature r ‖ s of twice that (the lengths are the caller's check).
    // ECDSA: x and y in kEcdsaFieldBytes fields, any hash length, a
    // signature r ‖ s of two equal halves. 0, kCoreSignatureInvalid or the
    // public key's refusal.
    virtual Status verify(EcPublicPoint key, std::span<const uint8_t> hash,
                          std::span<const uint8_t> signature, BaseTable baseTable) const = 0;
};

// The curves of the public-key service's sets: GOST 256-bit 18..23, 512-bit
// 24..26 and 31, ECDSA 32..37; null for any other number.
const EcCurve* gostCurveForSet(uint32_t set);
const EcCurve* ecdsaCurveForSet(uint32_t set);

// Q = d·G on an ECDSA curve, d and the coordinates in kEcdsaFieldBytes
// fields (the outputs zero-filled before the value); d must be in [1, n).
Status ecdsaDerivePublicKey(uint32_t set, const uint8_t* d, uint8_t* x, uint8_t* y);

}  // namespace kamvo
