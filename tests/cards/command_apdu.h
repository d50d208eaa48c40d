#pragma once

// A command APDU taken apart on the card side (short and extended forms).

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "common/bytes.h"

namespace cards {

struct CommandApdu {
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    Bytes data;
    std::optional<uint32_t> le;  // 0 in the short form stands for 256

    // Throws std::invalid_argument for bytes that are no well-formed APDU.
    static CommandApdu parse(const Bytes& apdu);

    uint16_t p1p2() const { return static_cast<uint16_t>(p1 << 8 | p2); }
    // The number of bytes the reader may take back (Le, 0 read as 256 or
    // 65536); 256 when no Le came.
    uint32_t expectedLength() const;
};

// Data followed by the status word.
Bytes withStatus(Bytes data, uint16_t sw);
Bytes statusOnly(uint16_t sw);

}  // namespace cards
