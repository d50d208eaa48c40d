#pragma once

// The security-environment and signature-verification commands that the
// GOST tokens share (ISO 7816-8 MANAGE SECURITY ENVIRONMENT and PSO).

#include <cstdint>

#include "common/bytes.h"
#include "signer/tokens/apdu_channel.h"

namespace apdu {

// 00 22 F3 00; its status is not looked at.
void restoreSecurityEnvironment(Channel& channel);
// 00 22 C1 B6 with 84 01 reference (a private key) or 83 01 reference.
void setKeyEnvironment(Channel& channel, uint8_t reference, bool publicKey);
// 00 22 C1 AA with 80 01 11 (GOST R 34.11-94), and 8B 01 cardHashing when
// the card is to hash the data itself (cardHashing not 0).
void setHashEnvironment(Channel& channel, uint8_t cardHashing);
// The data of PSO VERIFY DIGITAL SIGNATURE: 9A, length, hash, 9E, length,
// signature. Empty when a value is too long for its one-byte length.
Bytes verificationData(const Bytes& hash, const Bytes& signature);

}  // namespace apdu
