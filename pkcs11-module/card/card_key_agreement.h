#pragma once

#include <cstdint>

#include "pkcs11-module/card/card_channel.h"
#include "pkcs11-module/card/module_status.h"

// The card's key agreement: a key file of the key DF combined with a peer's
// public key and a UKM (80 50), in one card transaction.
namespace kamvo {

// peerData: the card's input (the peer's X and Y, then the UKM, each
// big-endian); out holds 256 bytes and receives the shared value.
Status cardDeriveKey(CardChannel* channel, uint32_t index, const uint8_t* peerData,
                     uint32_t peerLength, uint8_t* out, uint32_t* outLength);

}  // namespace kamvo
