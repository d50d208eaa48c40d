#include "pki/crypto/sha3.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "pki/crypto/secure_wipe.h"

namespace icrypto {

namespace {

static_assert(std::endian::native == std::endian::little, "lanes load as little-endian bytes");

// The iota constants from the degree-8 LFSR of FIPS 202 (rc).
constexpr std::array<uint64_t, 24> makeRoundConstants() {
    std::array<uint64_t, 24> constants{};
    uint8_t r = 1;
    for (int round = 0; round < 24; ++round) {
        uint64_t c = 0;
        for (int j = 0; j < 7; ++j) {
            if (r & 1) {
                c |= uint64_t{1} << ((1 << j) - 1);
            }
            r = static_cast<uint8_t>((r & 0x80) ? ((r << 1) ^ 0x71) : (r << 1));
        }
        constants[round] = c;
    }
    return constants;
}

// The rho offsets of lane x + 5y.
constexpr std::array<int, 25> makeRotations() {
    std::array<int, 25> rotations{};
    int x = 1;
    int y = 0;
    for (int t = 0; t < 24; ++t) {
        rotations[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
        const int nextX = y;
        y = (2 * x + 3 * y) % 5;
        x = nextX;
    }
    return rotations;
}

constexpr auto kRoundConstants = makeRoundConstants();
constexpr auto kRotations = makeRotations();

// The state is worked on in a local copy with every loop below the round
// loop written out by the compiler: all lane indices and rotation amounts
// are then constants, and the lanes live in registers rather than memory
// (about six times faster than the same loops left rolled).
void keccakF(uint64_t state[25]) {
    uint64_t a[25];
    std::memcpy(a, state, sizeof a);
    for (int round = 0; round < 24; ++round) {
        uint64_t c[5];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        }
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            const uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
            for (int y = 0; y < 25; y += 5) {
                a[x + y] ^= d;
            }
        }
        uint64_t b[25];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
#pragma GCC unroll 5
            for (int y = 0; y < 5; ++y) {
                // pi: lane (x, y) moves to (y, 2x + 3y).
                b[y + 5 * ((2 * x + 3 * y) % 5)] = std::rotl(a[x + 5 * y], kRotations[x + 5 * y]);
            }
        }
#pragma GCC unroll 5
        for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
            for (int x = 0; x < 5; ++x) {
                a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
            }
        }
        a[0] ^= kRoundConstants[round];
    }
    std::memcpy(state, a, sizeof a);
    wipeMemory(a, sizeof a);
}

void absorbBlock(Sha3State& state, const uint8_t* block) {
    for (uint32_t i = 0; i < state.rate / 8; ++i) {
        uint64_t lane;
        std::memcpy(&lane, block + 8 * i, 8);
        state.lanes[i] ^= lane;
    }
    keccakF(state.lanes);
}

}  // namespace

bool sha3Init(Sha3State& state, size_t digestSize) {
    if (digestSize != 28 && digestSize != 32 && digestSize != 48 && digestSize != 64) {
        return false;
    }
    std::memset(&state, 0, sizeof state);
    state.digestSize = static_cast<uint32_t>(digestSize);
    state.rate = static_cast<uint32_t>(200 - 2 * digestSize);
    return true;
}

void sha3Update(Sha3State& state, const uint8_t* data, size_t length) {
    // An empty piece may come as a null pointer, which memcpy must not get.
    if (length == 0) {
        return;
    }
    if (state.queued > 0) {
        const size_t take = std::min<size_t>(length, state.rate - state.queued);
        std::memcpy(state.queue + state.queued, data, take);
        state.queued += static_cast<uint32_t>(take);
        data += take;
        length -= take;
        if (state.queued < state.rate) {
            return;
        }
        absorbBlock(state, state.queue);
        state.queued = 0;
    }
    for (; length >= state.rate; length -= state.rate, data += state.rate) {
        absorbBlock(state, data);
    }
    std::memcpy(state.queue, data, length);
    state.queued = static_cast<uint32_t>(length);
}

void sha3Final(Sha3State& state, uint8_t* digest) {
    // The domain bits 01, then pad10*1.
    std::memset(state.queue + state.queued, 0, state.rate - state.queued);
    state.queue[state.queued] ^= 0x06;
    state.queue[state.rate - 1] ^= 0x80;
    absorbBlock(state, state.queue);
    std::memcpy(digest, state.lanes, state.digestSize);
    const size_t size = state.digestSize;
    wipeMemory(&state, sizeof state);
    sha3Init(state, size);
}

}  // namespace icrypto
