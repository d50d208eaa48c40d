#include "pki/key_usage.h"

#include <bit>
#include <stdexcept>

#include "common/message_catalog.h"
#include "pki/der.h"

namespace {

constexpr uint32_t kNamedBits = 0x1FF;

uint8_t reverseBits(uint8_t byte) {
    uint8_t reversed = 0;
    for (int i = 0; i < 8; ++i) {
        reversed = static_cast<uint8_t>((reversed << 1) | ((byte >> i) & 1));
    }
    return reversed;
}

}  // namespace

namespace der {

Bytes encodeKeyUsage(uint32_t mask) {
    mask &= kNamedBits;
    if (mask == 0) {
        throw std::invalid_argument(x509Messages.textString("X509-001001"));
    }
    const uint8_t first = reverseBits(static_cast<uint8_t>(mask & 0xFF));
    if ((mask & keyusage::kDecipherOnly) != 0) {
        // decipherOnly is the top bit of the second byte: seven bits unused.
        return encodeBitString({first, 0x80}, 7);
    }
    return encodeBitString({first}, static_cast<uint8_t>(std::countr_zero(first)));
}

uint32_t getKeyUsage(const Bytes& bitString) {
    const Tlv element(bitString);
    const Bytes value = element.value();
    if (element.tag() != kBitString || value.empty()) {
        throw Asn1DecodingError();
    }
    if (value.size() < 2) {
        return 0;
    }
    const uint32_t low = reverseBits(value[1]);
    return value.size() == 3 ? low + keyusage::kDecipherOnly : low;
}

}  // namespace der
