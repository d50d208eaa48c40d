#pragma once

// The X.509 KeyUsage named bit string and the mask the web page speaks: bit i
// of the mask (digitalSignature = 1 … decipherOnly = 256) is bit i of the
// string, bit 0 being the most significant bit of the first content byte.

#include <cstdint>

#include "common/bytes.h"

namespace keyusage {

inline constexpr uint32_t kDigitalSignature = 1;
inline constexpr uint32_t kNonRepudiation = 2;
inline constexpr uint32_t kKeyEncipherment = 4;
inline constexpr uint32_t kDataEncipherment = 8;
inline constexpr uint32_t kKeyAgreement = 16;
inline constexpr uint32_t kKeyCertSign = 32;
inline constexpr uint32_t kCrlSign = 64;
inline constexpr uint32_t kEncipherOnly = 128;
inline constexpr uint32_t kDecipherOnly = 256;

}  // namespace keyusage

namespace der {

// The DER BIT STRING of the mask, as short as DER requires. Only the nine
// named bits count; a mask without any of them throws std::invalid_argument
// with the X509-001001 text.
Bytes encodeKeyUsage(uint32_t mask);

// The mask of a KeyUsage BIT STRING. Asn1DecodingError when the element is no
// BIT STRING or has an empty value. Bits beyond decipherOnly are dropped.
uint32_t getKeyUsage(const Bytes& bitString);

}  // namespace der
