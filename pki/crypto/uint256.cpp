#include "pki/crypto/uint256.h"

namespace icrypto {

UInt256 UInt256::fromBigEndian(std::span<const uint8_t, 32> bytes) {
    UInt256 value;
    for (int i = 0; i < 32; ++i) {
        value.limb[3 - i / 8] |= uint64_t{bytes[i]} << (8 * (7 - i % 8));
    }
    return value;
}

UInt256 UInt256::fromWords(const uint32_t words[8]) {
    UInt256 value;
    for (int i = 0; i < 4; ++i) {
        value.limb[3 - i] = (uint64_t{words[2 * i]} << 32) | words[2 * i + 1];
    }
    return value;
}

UInt256 UInt256::fromU64(uint64_t value) {
    UInt256 result;
    result.limb[0] = value;
    return result;
}

void UInt256::toBigEndian(std::span<uint8_t, 32> bytes) const {
    for (int i = 0; i < 32; ++i) {
        bytes[i] = static_cast<uint8_t>(limb[3 - i / 8] >> (8 * (7 - i % 8)));
    }
}

void UInt256::toWords(uint32_t words[8]) const {
    for (int i = 0; i < 4; ++i) {
        words[2 * i] = static_cast<uint32_t>(limb[3 - i] >> 32);
        words[2 * i + 1] = static_cast<uint32_t>(limb[3 - i]);
    }
}

int compareVartime(const UInt256& a, const UInt256& b) {
    for (int i = 3; i >= 0; --i) {
        if (a.limb[i] != b.limb[i]) {
            return a.limb[i] < b.limb[i] ? -1 : 1;
        }
    }
    return 0;
}

bool isZeroVartime(const UInt256& a) {
    return (a.limb[0] | a.limb[1] | a.limb[2] | a.limb[3]) == 0;
}

unsigned bitLength(const UInt256& a) {
    for (int i = 3; i >= 0; --i) {
        if (a.limb[i] != 0) {
            return static_cast<unsigned>(64 * i + 64 - __builtin_clzll(a.limb[i]));
        }
    }
    return 0;
}

bool testBit(const UInt256& a, unsigned bit) {
    return ((a.limb[bit / 64] >> (bit % 64)) & 1) != 0;
}

UInt256 shiftRight1(const UInt256& a) {
    UInt256 out;
    for (int i = 0; i < 4; ++i) {
        out.limb[i] = (a.limb[i] >> 1) | (i < 3 ? a.limb[i + 1] << 63 : 0);
    }
    return out;
}

}  // namespace icrypto
