#pragma once

#include <cstdint>

#include "pkcs11-module/card/card_channel.h"
#include "pkcs11-module/card/module_status.h"

// The commands the module sends to the token, one small builder each, all
// sent through sendCommand, which also decides which status words count as
// success; and the readers of the FCP templates SELECT answers with.
namespace kamvo {

// A card answer's data without the status word (at most 256 bytes). A
// builder given a null reply discards the data.
struct CardReply {
    uint8_t data[256];
    uint32_t length = 0;
};

inline constexpr uint8_t kUserPinReference = 0x05;
inline constexpr uint8_t kSoPinReference = 0x07;

// 90 00 and 62 00 are success; any other status word is the result. On
// success with more than the status word the data are copied to data (which
// holds 256 bytes) and dataLength set; otherwise dataLength is left alone.
Status sendCommand(CardChannel* channel, const uint8_t* command, uint32_t length, uint8_t* data,
                   uint32_t* dataLength);

Status apduActivateFile(CardChannel* channel);
Status apduDeactivateFile(CardChannel* channel);
Status apduDeleteFile(CardChannel* channel);
// securityAttributes must be 6 bytes, else 0x6A80 and nothing is sent.
Status apduCreateFile(CardChannel* channel, uint16_t fid, uint16_t size,
                      const uint8_t* securityAttributes, uint32_t attributesLength);
// Sent in pieces of at most 255 bytes with the same header.
Status apduChangeReferenceData(CardChannel* channel, uint8_t reference, const uint8_t* data,
                               uint32_t length);
Status apduVerifyPin(CardChannel* channel, uint8_t reference, const uint8_t* data, uint32_t length);
// VERIFY without data: asks for the retry counter.
Status apduVerifyStatus(CardChannel* channel, uint8_t reference);
Status apduResetRetryCounter(CardChannel* channel, uint8_t reference);
Status apduResetSecurityState(CardChannel* channel);
Status apduResetPinState(CardChannel* channel, uint8_t reference);
Status apduSelectMf(CardChannel* channel, CardReply* reply);
Status apduSelectByName(CardChannel* channel, const uint8_t* name, uint32_t length,
                        CardReply* reply);
Status apduSelectPathFromMf(CardChannel* channel, const uint8_t* path, uint32_t length,
                            CardReply* reply);
Status apduSelectPathFromCurrent(CardChannel* channel, const uint8_t* path, uint32_t length,
                                 CardReply* reply);
Status apduSelectParent(CardChannel* channel, CardReply* reply);
Status apduSelectFirstFile(CardChannel* channel, CardReply* reply);
Status apduSelectNextFile(CardChannel* channel, CardReply* reply);
Status apduReadBinary(CardChannel* channel, uint16_t offset, uint32_t length, CardReply* reply);
Status apduUpdateBinary(CardChannel* channel, uint16_t offset, const uint8_t* data,
                        uint32_t length);
// The whole current file of the given size read in pieces of 255 bytes
// (0x92000007 for a size above the capacity or 32,767 bytes).
Status readCurrentFile(CardChannel* channel, uint32_t size, uint8_t* content, uint32_t capacity,
                       uint32_t* length);
// The current file written from its start in pieces of 255 bytes.
Status updateCurrentFile(CardChannel* channel, const uint8_t* data, uint32_t length);
Status apduGetData(CardChannel* channel, uint8_t tag, uint8_t le, CardReply* reply);
Status apduPutData(CardChannel* channel, uint8_t tag, const uint8_t* data, uint32_t length);
Status apduGetChallenge(CardChannel* channel, uint32_t length, CardReply* reply);
Status apduReadTokenData(CardChannel* channel, CardReply* reply);
Status apduMseRestore(CardChannel* channel, uint8_t environment);
Status apduMseSet(CardChannel* channel, uint8_t p1, uint8_t p2, const uint8_t* data,
                  uint32_t length);
// The hash must be 32 or 64 bytes, else 0x92000002 and nothing is sent.
Status apduPsoComputeSignature(CardChannel* channel, const uint8_t* hash, uint32_t length,
                               CardReply* reply);
Status apduGenerateKey(CardChannel* channel, uint16_t fid, bool isPrivate, bool sign, bool derive,
                       uint8_t mode);
Status apduGenerateAsymmetricKeyPair(CardChannel* channel, uint8_t p1, uint8_t p2,
                                     const uint8_t* data, uint32_t length, CardReply* reply);
Status apduKeyAgreement(CardChannel* channel, uint8_t fidLow, const uint8_t* data, uint32_t length,
                        CardReply* reply);

// A flat list of one-byte tags with one-byte lengths: the value of tag.
// 0x920000A0 absent, 0x920000A1 present twice, 0x920000A2 a value running
// past the end.
Status findTlv(const uint8_t* data, uint32_t length, uint8_t tag, const uint8_t** value,
               uint32_t* valueLength);
bool bytesEqual(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength);
// Tag 80 inside tag 62: one or two bytes big-endian; longer 0x92000007.
Status fcpFileSize(const uint8_t* fcp, uint32_t length, uint32_t* size);

}  // namespace kamvo
