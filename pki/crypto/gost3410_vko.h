#pragma once

#include "common/bytes.h"
#include "pki/crypto/gost3410_params.h"

// VKO GOST R 34.10-2001 (RFC 4357, section 5.2): the key agreement of GOST
// key transport. Numbers cross as 32-byte big-endian strings, the public key
// X then Y; the UKM is 8 bytes read least significant byte first.
namespace icrypto {

// The 32-byte KEK: GOST R 34.11-94 (CryptoPro set) of the point
// ((UKM·d) mod q)·Q, X then Y each least significant byte first. Throws
// Gost3410VerifyError for a public key that is not a point of the curve and
// InvalidPassword for a private key of 0, q or above.
Bytes gostVko2001(const Gost3410ECParams& params, const Bytes& privateKey, const Bytes& publicKey,
                  const Bytes& ukm);

}  // namespace icrypto
