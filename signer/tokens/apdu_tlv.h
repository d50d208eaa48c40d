#pragma once

// The TLV element that devices take inside their commands: one tag byte and
// a short length, one byte up to 255 (also from 128 on, where DER would write
// 81 xx), else 00 hi lo.

#include "pki/der.h"

namespace apdu {

class Tlv : public ::Tlv {
public:
    using ::Tlv::Tlv;

    // std::invalid_argument for a value longer than 65535 bytes, which this
    // form cannot carry.
    Bytes encodeLength() const override;
};

}  // namespace apdu
