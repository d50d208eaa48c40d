#pragma once

// A card's answer (ISO/IEC 7816-4 response APDU): data, then SW1 SW2. Making
// one is where status words are judged: an error status word becomes the
// exception of the shared status-word table.

#include <cstdint>

#include "common/bytes.h"

namespace apdu {

class Response {
public:
    // std::invalid_argument for fewer than two bytes, whatever noCheck says;
    // unless noCheck is set, an error status word throws (checkStatus).
    Response(Bytes answer, bool noCheck);

    // The answer without the status word.
    Bytes data() const;
    uint8_t sw1() const { return answer_[answer_.size() - 2]; }
    uint8_t sw2() const { return answer_.back(); }
    uint16_t sw() const { return static_cast<uint16_t>(sw1() << 8 | sw2()); }
    const Bytes& bytes() const { return answer_; }

    // Accepts 9000, 0000, 6200, 3Cxx, 61xx and 6Cxx; anything else goes to
    // handleError.
    void checkStatus() const;
    // Throws what the table gives for sw: a DeviceError with its text, one of
    // the typed exceptions, or a DeviceError with the general device text.
    [[noreturn]] static void handleError(uint16_t sw);

private:
    Bytes answer_;
};

}  // namespace apdu
