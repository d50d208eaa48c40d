#include "pki/crypto/md5.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "pki/crypto/secure_wipe.h"

namespace icrypto {

namespace {

static_assert(std::endian::native == std::endian::little, "words load as little-endian bytes");

// floor(|sin(i + 1)| * 2^32).
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void compress(uint32_t abcd[4], const uint8_t* block) {
    uint32_t x[16];
    std::memcpy(x, block, sizeof x);
    uint32_t a = abcd[0];
    uint32_t b = abcd[1];
    uint32_t c = abcd[2];
    uint32_t d = abcd[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                k = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
                break;
        }
        const uint32_t sum = a + f + kT[i] + x[k];
        a = d;
        d = c;
        c = b;
        b = b + std::rotl(sum, kShift[round][i % 4]);
    }
    abcd[0] += a;
    abcd[1] += b;
    abcd[2] += c;
    abcd[3] += d;
    wipeMemory(x, sizeof x);
}

}  // namespace

void md5Init(Md5State& state) {
    state.byteCount = 0;
    state.abcd[0] = 0x67452301;
    state.abcd[1] = 0xefcdab89;
    state.abcd[2] = 0x98badcfe;
    state.abcd[3] = 0x10325476;
}

void md5Update(Md5State& state, const uint8_t* data, size_t length) {
    // An empty piece may come as a null pointer, which memcpy must not get.
    if (length == 0) {
        return;
    }
    size_t buffered = state.byteCount % 64;
    state.byteCount += length;
    if (buffered > 0) {
        const size_t take = std::min<size_t>(length, 64 - buffered);
        std::memcpy(state.buffer + buffered, data, take);
        data += take;
        length -= take;
        if (buffered + take < 64) {
            return;
        }
        compress(state.abcd, state.buffer);
    }
    for (; length >= 64; length -= 64, data += 64) {
        compress(state.abcd, data);
    }
    std::memcpy(state.buffer, data, length);
}

void md5Final(Md5State& state, uint8_t* digest) {
    const uint64_t bits = state.byteCount * 8;
    size_t buffered = state.byteCount % 64;
    state.buffer[buffered++] = 0x80;
    if (buffered > 56) {
        std::memset(state.buffer + buffered, 0, 64 - buffered);
        compress(state.abcd, state.buffer);
        buffered = 0;
    }
    std::memset(state.buffer + buffered, 0, 56 - buffered);
    std::memcpy(state.buffer + 56, &bits, 8);
    compress(state.abcd, state.buffer);
    std::memcpy(digest, state.abcd, kMd5Size);
    wipeMemory(&state, sizeof state);
    md5Init(state);
}

}  // namespace icrypto
