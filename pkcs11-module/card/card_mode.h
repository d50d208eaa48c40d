#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"

#include "pkcs11-module/card/card_channel.h"
#include "pkcs11-module/core/status_table.h"

// The Kamvo card's two modes and what differs between them: the reference
// data a PIN becomes and where the PIN-changed flag (at most 256 bytes) is
// kept under the object DF.
namespace kamvo {

inline constexpr size_t kReferenceDataLength = 8;
// The largest PIN-changed flag the module reads.
inline constexpr size_t kMaxFlagSize = 256;
// GET DATA / PUT DATA tag of the mode-0 flag; in mode 1 the object DF
// answers 01 under it.
inline constexpr uint8_t kFlagDataTag = 0x01;

class CardMode {
public:
    explicit CardMode(uint32_t number) : number_(number) {}
    virtual ~CardMode() = default;

    uint32_t number() const { return number_; }
    // The PIN hashed unless the mode says otherwise: the first 8 bytes of
    // its GOST R 34.11-2012 (256) hash, most significant byte first.
    // out holds kReferenceDataLength bytes.
    virtual Status referenceData(std::span<const uint8_t> pin, uint8_t* out) const;
    // Both run inside the caller's transaction with the object DF selected.
    virtual Status readFlag(CardChannel* channel, Bytes* content) const = 0;
    virtual Status writeFlag(CardChannel* channel, std::span<const uint8_t> content) const = 0;

private:
    uint32_t number_;
};

// The mode of the number the object DF's attributes give: 0, every PIN
// hashed and the flag one byte of data under the object DF; 1, a PIN of 8
// bytes sent as typed and the flag the file C0 07 of the object DF.
const CardMode* modeNumbered(uint32_t number);

}  // namespace kamvo
