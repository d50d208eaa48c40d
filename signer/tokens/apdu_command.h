#pragma once

// A card command (ISO/IEC 7816-4 command APDU) as the tokens build it.

#include <cstdint>
#include <string_view>

#include "common/bytes.h"

namespace apdu {

class Command {
public:
    static constexpr int16_t kNoLe = -1;

    Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2);
    Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, Bytes data);
    Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, Bytes data, int16_t le);
    Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, int16_t le);
    // A command written as hexadecimal text: CLA INS P1 P2, then optionally
    // Lc, the data and one Le byte. std::invalid_argument for fewer than four
    // bytes or a length that does not fit Lc.
    explicit Command(std::string_view hexText);

    // The bytes sent to the card: header, Lc and data when there are data
    // (Lc 00 hi lo past 255 bytes), then Le when there is one (00 first after
    // long data; 256 is written 00).
    Bytes getRequest() const;
    Bytes data() const { return data_; }

    uint8_t cla() const { return cla_; }
    uint8_t ins() const { return ins_; }
    uint8_t p1() const { return p1_; }
    uint8_t p2() const { return p2_; }
    int16_t le() const { return le_; }

private:
    uint8_t cla_ = 0;
    uint8_t ins_ = 0;
    uint8_t p1_ = 0;
    uint8_t p2_ = 0;
    Bytes data_;
    int16_t le_ = kNoLe;
};

}  // namespace apdu
