#pragma once

// The card side of a virtual reader: what vpcd asks of the card it hosts.

#include <optional>

#include "common/bytes.h"

namespace cards {

class VirtualCard {
public:
    virtual ~VirtualCard() = default;

    // The answer to reset, sent whenever the reader asks for it.
    virtual Bytes atr() const = 0;

    virtual void powerOn() {}
    virtual void powerOff() {}
    virtual void reset() {}

    // The response APDU (data, SW1, SW2) to one command APDU. No value means
    // the card is pulled out of the reader instead of answering.
    virtual std::optional<Bytes> transmit(const Bytes& command) = 0;
};

}  // namespace cards
