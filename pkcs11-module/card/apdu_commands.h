#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "pkcs11-module/card/card_channel.h"
#include "pkcs11-module/core/status_table.h"

// The commands the module sends to the token, one small builder each, all
// sent through sendCommand, which also decides which status words count as
// success; and the readers of the FCP templates SELECT answers with. The
// card's limits on one command (255 bytes of data, 256 expected) are checked
// where a command is built: one beyond them answers kAppletBadArgument and nothing
// is sent.
namespace kamvo {

// A card answer's data without the status word (at most 256 bytes). A
// builder given a null reply discards the data.
struct CardReply {
    uint8_t data[256];
    size_t length = 0;

    std::span<const uint8_t> bytes() const { return {data, length}; }
};

inline constexpr uint8_t kUserPinReference = 0x05;
inline constexpr uint8_t kSoPinReference = 0x07;

// 90 00 and 62 00 are success; any other status word is the result. On
// success with more than the status word the data go into the reply (when
// there is one); otherwise its length is left alone.
Status sendCommand(CardChannel* channel, std::span<const uint8_t> command, CardReply* reply);

Status apduActivateFile(CardChannel* channel);
Status apduDeactivateFile(CardChannel* channel);
Status apduDeleteFile(CardChannel* channel);
// securityAttributes must be 6 bytes, else kSwWrongData and nothing is sent.
Status apduCreateFile(CardChannel* channel, uint16_t fid, uint16_t size,
                      std::span<const uint8_t> securityAttributes);
// Sent in pieces of at most 255 bytes with the same header.
Status apduChangeReferenceData(CardChannel* channel, uint8_t reference,
                               std::span<const uint8_t> data);
Status apduVerifyPin(CardChannel* channel, uint8_t reference, std::span<const uint8_t> data);
// VERIFY without data: asks for the retry counter.
Status apduVerifyStatus(CardChannel* channel, uint8_t reference);
Status apduResetRetryCounter(CardChannel* channel, uint8_t reference);
Status apduResetSecurityState(CardChannel* channel);
Status apduResetPinState(CardChannel* channel, uint8_t reference);
Status apduSelectMf(CardChannel* channel, CardReply* reply);
Status apduSelectByName(CardChannel* channel, std::span<const uint8_t> name, CardReply* reply);
Status apduSelectPathFromMf(CardChannel* channel, std::span<const uint8_t> path, CardReply* reply);
Status apduSelectPathFromCurrent(CardChannel* channel, std::span<const uint8_t> path,
                                 CardReply* reply);
Status apduSelectParent(CardChannel* channel, CardReply* reply);
Status apduSelectFirstFile(CardChannel* channel, CardReply* reply);
Status apduSelectNextFile(CardChannel* channel, CardReply* reply);
Status apduReadBinary(CardChannel* channel, uint16_t offset, size_t length, CardReply* reply);
Status apduUpdateBinary(CardChannel* channel, uint16_t offset, std::span<const uint8_t> data);
// The whole current file of the given size read in pieces of 255 bytes
// (kAppletUnexpectedContent for a size above 32,767 bytes).
Status readCurrentFile(CardChannel* channel, size_t size, Bytes* content);
// The current file written from its start in pieces of 255 bytes.
Status updateCurrentFile(CardChannel* channel, std::span<const uint8_t> data);
Status apduGetData(CardChannel* channel, uint8_t tag, uint8_t le, CardReply* reply);
Status apduPutData(CardChannel* channel, uint8_t tag, std::span<const uint8_t> data);
Status apduGetChallenge(CardChannel* channel, size_t length, CardReply* reply);
Status apduReadTokenData(CardChannel* channel, CardReply* reply);
Status apduMseRestore(CardChannel* channel, uint8_t environment);
Status apduMseSet(CardChannel* channel, uint8_t p1, uint8_t p2, std::span<const uint8_t> data);
// The hash must be 32 or 64 bytes, else kAppletBadArgument and nothing is sent.
Status apduPsoComputeSignature(CardChannel* channel, std::span<const uint8_t> hash,
                               CardReply* reply);
Status apduGenerateKey(CardChannel* channel, uint16_t fid, bool isPrivate, bool sign, bool derive,
                       uint8_t mode);
Status apduGenerateAsymmetricKeyPair(CardChannel* channel, uint8_t p1, uint8_t p2,
                                     std::span<const uint8_t> data, CardReply* reply);
Status apduKeyAgreement(CardChannel* channel, uint8_t fidLow, std::span<const uint8_t> data,
                        CardReply* reply);

// A flat list of one-byte tags with one-byte lengths: the value of tag.
// kAppletTlvAbsent when it is absent, kAppletTlvTwice when it is present twice,
// kAppletTlvOverrun when a value runs past the end.
Status findTlv(const uint8_t* data, uint32_t length, uint8_t tag, const uint8_t** value,
               uint32_t* valueLength);
bool bytesEqual(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength);
// Tag 80 inside tag 62: one or two bytes big-endian; longer kAppletUnexpectedContent.
Status fcpFileSize(const uint8_t* fcp, uint32_t length, uint32_t* size);

}  // namespace kamvo
