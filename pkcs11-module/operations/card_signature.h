#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <span>

#include "pkcs11-module/core/status.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/objects/slot.h"

// Signatures of the card keys as the PKCS#11 boundary gives them: the hash
// reversed for the card, the card's r ‖ s answer returned as s ‖ r; and the
// checked signing that signs only CMS signed attributes or a request for
// the signing key itself.
namespace kamvo {

inline constexpr uint32_t kCardAnswerCapacity = 512;

// The internal code of the card, or 0 with the PKCS#11 form of the
// signature (expectedLength bytes) in signature. An answer of another
// length is kCkr<CKR_DEVICE_ERROR> and nothing is written.
Status signHashWithCardKey(Token* token, uint32_t keyNumber, std::span<const uint8_t> hash,
                           uint32_t expectedLength, uint8_t* signature);

// Checks that data is one DER value of the two accepted kinds and signs
// its hash (hashMechanism: CKM_GOSTR3411_12_256 or _512) in the PKCS#11
// form; kCardSignatureArguments, kSwWrongData, kSwWrongKeyKind,
// kSwNotThisKey, or a status of the applet or the card signature.
Status signWithCardKey(Token* token, uint32_t keyNumber, CK_MECHANISM_TYPE hashMechanism,
                       std::span<const uint8_t> data, uint32_t expectedLength, uint8_t* signature);

}  // namespace kamvo
