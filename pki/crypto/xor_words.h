#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace icrypto {

// output = input ^ gamma over length bytes (a multiple of 8), a word at a
// time: a byte at a time costs a counter mode four instructions a byte
// more. output may be input.
inline void xorWords(const uint8_t* input, const uint8_t* gamma, uint8_t* output, size_t length) {
    for (size_t i = 0; i < length; i += 8) {
        uint64_t data;
        uint64_t key;
        std::memcpy(&data, input + i, 8);
        std::memcpy(&key, gamma + i, 8);
        data ^= key;
        std::memcpy(output + i, &data, 8);
    }
}

}  // namespace icrypto
