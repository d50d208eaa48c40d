#pragma once

#include <cstddef>

#include "common/bytes.h"
#include "pki/crypto/gost3410_params.h"

// VKO GOST R 34.10-2001 (RFC 4357, section 5.2) and VKO GOST R 34.10-2012
// (RFC 7836, section 4.3): the key agreements of GOST key transport. Numbers
// cross as big-endian strings of the curve's width, the public key X then Y;
// a UKM is read least significant byte first.
namespace icrypto {

// The 32-byte KEK: GOST R 34.11-94 (CryptoPro set) of the point
// ((UKM·d) mod q)·Q, X then Y each least significant byte first. Throws
// Gost3410VerifyError for a public key that is not a point of the curve and
// InvalidPassword for a private key of 0, q or above.
Bytes gostVko2001(const Gost3410ECParams& params, const Bytes& privateKey, const Bytes& publicKey,
                  const Bytes& ukm);

// KEK_VKO: GOST R 34.11-2012 with hashSize bytes (32 for
// VKO_GOSTR3410_2012_256, 64 for VKO_GOSTR3410_2012_512) of the point
// ((m/q·UKM·d) mod q)·Q, X then Y each least significant byte first. The
// UKM holds 1 to 16 bytes; zero counts as one. Errors as above; a UKM of
// another size is Gost3410VerifyError too.
Bytes gostVko2012(const Gost3410ECParams& params, const Bytes& privateKey, const Bytes& publicKey,
                  const Bytes& ukm, std::size_t hashSize);
Bytes gostVko2012(const Gost3410EC512Params& params, const Bytes& privateKey,
                  const Bytes& publicKey, const Bytes& ukm, std::size_t hashSize);

}  // namespace icrypto
