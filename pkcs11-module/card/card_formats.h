#pragma once

#include <cstdint>
#include <string>

#include "pkcs11-module/card/apdu_commands.h"
#include "pkcs11-module/core/status_table.h"

// What the Kamvo card's answers say, read apart from any connection: the
// FCP templates of SELECT (their checks, a file's id, a key file's rules)
// and the token's descriptive data.
namespace kamvo {

// What the card tells of itself; texts as the card gave them.
struct TokenData {
    std::string serialNumber;
    std::string manufacturer;
    std::string model;  // tag 80
    std::string label;  // tag 81
    std::string tag82;
    uint16_t version;
    uint32_t pinChangedFlag;
    uint32_t userTries;
    uint32_t soTries;
    uint32_t totalMemory;
    uint32_t freeMemory;
};

struct KeyInfo {
    uint32_t algorithm;
    uint32_t usage;
    uint32_t fileSize;
};

// Key files are 00 08 to 00 76 of the key DF: the low byte is the key
// index + 8.
inline constexpr uint32_t kMaxKeyIndex = 110;
// A walk over the key DF stops after this many key files, whatever the card
// keeps answering.
inline constexpr uint32_t kMaxKeyFiles = 110;
inline uint8_t keyFid(uint32_t index) {
    return static_cast<uint8_t>(index + 8);
}
inline bool isKeyFile(uint16_t fid) {
    return fid >= keyFid(0) && fid <= keyFid(kMaxKeyIndex);
}

// A tag's value inside template 62, or inside A5 within it.
Status fcpValue(const uint8_t* fcp, uint32_t length, bool proprietary, uint8_t tag,
                const uint8_t** value, uint32_t* valueLength);
// A one-byte value inside A5.
Status fcpByte(const uint8_t* fcp, uint32_t length, uint8_t tag, uint32_t* out);
// The file id (tag 83) of a SELECT answer.
Status fcpFid(const CardReply& reply, uint16_t* fid);

// The FCP checks, on the data SELECT returned: a tag's value in template 62
// (or in A5 inside it) must equal the expected bytes.
Status expectFcpValue(const uint8_t* fcp, uint32_t length, uint8_t tag, const uint8_t* expected,
                      uint32_t expectedLength);
Status expectProprietaryValue(const uint8_t* fcp, uint32_t length, uint8_t tag,
                              const uint8_t* expected, uint32_t expectedLength);

// A key file's FCP as the module requires it; isPrivate from its rules.
Status parseKeyFileFcp(const uint8_t* fcp, uint32_t length, uint32_t index, bool* isPrivate,
                       KeyInfo* info);

// The flat TLV list of the token data (80 FE) read into a TokenData.
void parseTokenData(const uint8_t* data, uint32_t length, TokenData* out);
// The MF's total (A5/80) and free (A5/81) memory, each 1 to 3 bytes; a
// figure the FCP does not give is left alone.
void parseMemoryInfo(const uint8_t* fcp, uint32_t length, uint32_t* total, uint32_t* free);

}  // namespace kamvo
