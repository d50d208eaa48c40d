#include "tests/cards/command_apdu.h"

namespace cards {

CommandApdu CommandApdu::parse(const Bytes& apdu) {
    if (apdu.size() < 4) {
        throw std::invalid_argument("APDU shorter than its header");
    }
    CommandApdu c;
    c.cla = apdu[0];
    c.ins = apdu[1];
    c.p1 = apdu[2];
    c.p2 = apdu[3];
    const size_t body = apdu.size() - 4;
    if (body == 0) {
        return c;
    }
    if (body == 1) {
        c.le = apdu[4] == 0 ? 256 : apdu[4];
        return c;
    }
    if (apdu[4] != 0) {  // short form
        const size_t lc = apdu[4];
        if (body == 1 + lc) {
            c.data.assign(apdu.begin() + 5, apdu.end());
        } else if (body == 2 + lc) {
            c.data.assign(apdu.begin() + 5, apdu.end() - 1);
            c.le = apdu.back() == 0 ? 256 : apdu.back();
        } else {
            throw std::invalid_argument("APDU length does not match its Lc");
        }
        return c;
    }
    // Extended form: 00, then Lc or Le in two bytes.
    if (body == 3) {
        const uint32_t le = static_cast<uint32_t>(apdu[5] << 8 | apdu[6]);
        c.le = le == 0 ? 65536 : le;
        return c;
    }
    if (body < 3) {
        throw std::invalid_argument("truncated extended APDU");
    }
    const size_t lc = static_cast<size_t>(apdu[5] << 8 | apdu[6]);
    if (body == 3 + lc) {
        c.data.assign(apdu.begin() + 7, apdu.end());
    } else if (body == 5 + lc) {
        c.data.assign(apdu.begin() + 7, apdu.end() - 2);
        const uint32_t le = static_cast<uint32_t>(apdu[apdu.size() - 2] << 8 | apdu.back());
        c.le = le == 0 ? 65536 : le;
    } else {
        throw std::invalid_argument("extended APDU length does not match its Lc");
    }
    return c;
}

uint32_t CommandApdu::expectedLength() const {
    return le.value_or(256);
}

Bytes withStatus(Bytes data, uint16_t sw) {
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}

Bytes statusOnly(uint16_t sw) {
    return withStatus({}, sw);
}

}  // namespace cards
