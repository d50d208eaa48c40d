#include "signer/tokens/apdu_tlv.h"

#include <stdexcept>

namespace apdu {

Bytes Tlv::encodeLength() const {
    const size_t size = value().size();
    if (size <= 0xFF) {
        return {static_cast<uint8_t>(size)};
    }
    if (size > 0xFFFF) {
        throw std::invalid_argument("TLV value longer than 65535 bytes");
    }
    return {0x00, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
}

}  // namespace apdu
