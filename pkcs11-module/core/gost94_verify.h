#pragma once

#include <cstdint>

#include "pkcs11-module/core/status.h"

// GOST R 34.10-94 signature checks (a discrete logarithm modulo a prime p
// of up to 1024 bits, in a subgroup of 256-bit prime order q) on the
// core's nine built-in groups, with pki/crypto's modular arithmetic.
namespace kamvo {

class Gost94Group;

// The group of a public-key service set 9..17; null for any other number
// (or when memory runs out).
const Gost94Group* gost94GroupForSet(uint32_t set);

// y: 128 bytes (a shorter p's y padded with leading zeros); hash 32 bytes;
// signature r ‖ s, 32 bytes each; all big-endian. 0, kCoreSignatureInvalid,
// or kCoreGost94KeyOutOfRange for y of 0, 1 or not below p.
Status gost94Verify(const Gost94Group& group, const uint8_t* y, const uint8_t* hash,
                    const uint8_t* signature);

}  // namespace kamvo
