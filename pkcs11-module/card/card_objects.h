#pragma once

#include <cstdint>
#include <vector>

#include "pkcs11-module/card/card_applet.h"
#include "pkcs11-module/card/card_channel.h"
#include "pkcs11-module/card/module_status.h"

// What the token stores for PKCS#11: key pairs in the key files 00 xx of
// the key DF, one attribute file C0 xx per key and the data-object files
// D1 n of the object DF (xx = key index + 8). Each operation is one card
// transaction, ended on every exit; reads go through the channel's cache.
namespace kamvo {

inline constexpr uint32_t kMaxKeyIndex = 110;
inline constexpr uint32_t kKeyListCapacity = 110;
inline constexpr uint32_t kDataObjectCapacity = 255;
inline constexpr uint32_t kAttributeFileSize = 255;
// Offsets of the card's commands are 15-bit: a file must stay below this.
inline constexpr uint32_t kMaxDataObjectSize = 0x7FFF;
inline constexpr uint32_t kUnknownKeyFileSize = 0xFFFFFFFF;

struct KeyListEntry {
    uint8_t index;
    bool isPrivate;  // the key file's rules ask for the user PIN
};

struct DataObjectListEntry {
    uint8_t number;
    uint16_t fid;
    uint16_t size;
};

struct KeyInfo {
    uint32_t algorithm;
    uint32_t usage;
    uint32_t fileSize;
};

// A key file's FCP as the module requires it; isPrivate from its rules.
Status parseKeyFileFcp(const uint8_t* fcp, uint32_t length, uint32_t index, bool* isPrivate,
                       KeyInfo* info);

// A key pair to make: who may use it, what for, and the card's algorithm
// (its parameter set).
struct KeyPairRequest {
    bool isPrivate = true;  // the key file's rules ask for the user PIN
    bool sign = false;
    bool derive = false;
    uint8_t mode = 0;
};

// index: the key index the pair was made at.
Status cardGenerateKeyPair(CardChannel* channel, const AppletState* state,
                           const KeyPairRequest& request, uint32_t* index);
// The card's answer as it is (X then Y, each big-endian).
Status cardReadPublicKey(CardChannel* channel, uint32_t index, uint8_t* data, uint32_t* length);
// The PKCS#11 form: each coordinate reversed (little-endian); 64 or 128
// bytes. data holds 256 bytes.
Status tokenReadPublicKey(CardChannel* channel, uint32_t index, uint8_t* data, uint32_t* length);
// MANAGE SECURITY ENVIRONMENT RESTORE and SET for the key, then PERFORM
// SECURITY OPERATION over the hash (32 or 64 bytes, as the card wants it):
// the card's answer as it is. signatureLength: capacity in, length out.
Status cardSign(CardChannel* channel, uint32_t index, const uint8_t* hash, uint32_t hashLength,
                uint8_t* signature, uint32_t* signatureLength);
Status cardGetKeyInfo(CardChannel* channel, uint32_t index, KeyInfo* info);
Status cardListKeys(CardChannel* channel, std::vector<KeyListEntry>* entries);
Status cardDeleteKey(CardChannel* channel, const AppletState* state, uint32_t index);

Status cardCreateKeyAttributeFile(CardChannel* channel, const AppletState* state, uint32_t index,
                                  const uint8_t* data, uint32_t length, bool isPrivate);
// Fills buffer (capacity bytes, zeroed first) with the start of the file.
Status cardReadKeyAttributes(CardChannel* channel, const AppletState* state, uint32_t index,
                             uint8_t* buffer, uint32_t capacity);
Status cardUpdateKeyAttributes(CardChannel* channel, const AppletState* state, uint32_t index,
                               const uint8_t* data, uint32_t length);

Status cardCreateObjectFile(CardChannel* channel, const AppletState* state, const uint8_t* data,
                            uint32_t length, uint32_t* number, bool isPrivate);
Status cardReadDataObject(CardChannel* channel, const AppletState* state, uint32_t number,
                          std::vector<uint8_t>* content);
Status cardUpdateDataObject(CardChannel* channel, const AppletState* state, uint32_t number,
                            const uint8_t* data, uint32_t length, bool isPrivate);
Status writeObjectDfFile(CardChannel* channel, const AppletState* state, uint16_t fid,
                         const uint8_t* data, uint32_t length, bool isPrivate);
Status cardDeleteDataObject(CardChannel* channel, const AppletState* state, uint32_t number);
// entries: at most capacity of the readable data-object files.
Status cardListDataObjects(CardChannel* channel, const AppletState* state,
                           std::vector<DataObjectListEntry>* entries, uint32_t capacity);

// GET CHALLENGE for length bytes (at most 256); an answer shorter than
// asked is CKR_DEVICE_ERROR.
Status cardGetChallenge(CardChannel* channel, uint8_t* buffer, uint32_t length);

}  // namespace kamvo
