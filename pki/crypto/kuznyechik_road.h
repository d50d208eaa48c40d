#pragma once

// The roads behind the Kuznyechik functions of kuznyechik.h: the portable
// one (64-bit table lookups; the reference the tests hold the others to),
// the vector one on AVX2 (the same tables, 128 bits a lookup) and the wide
// one on AVX-512 with GFNI (the S-box by byte permutes, the linear map by
// field multiplications; no table lookups). Each road has every mode's
// whole-block run: the serial ones (CBC and CFB encryption, OFB, the MAC)
// one block after another on its shortest chain, the others many blocks at
// a time. Shared here: the standard's maps, which the roads' tables are
// computed from at compile time.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pki/crypto/cpu_road.h"
#include "pki/crypto/gost_pi.h"
#include "pki/crypto/kuznyechik.h"
#include "pki/crypto/secure_wipe.h"

namespace icrypto::detail {

using KuznyechikBlock = std::array<uint8_t, 16>;

// The coefficients of the linear function l, for bytes 0..15 of a block.
inline constexpr uint8_t kKuznyechikL[16] = {148, 32,  133, 16, 194, 192, 1,   251,
                                             1,   192, 194, 16, 133, 32,  148, 1};

// Multiplication in GF(2^8) modulo x^8 + x^7 + x^6 + x + 1.
constexpr uint8_t kuznyechikMul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    while (b != 0) {
        if (b & 1) {
            product ^= a;
        }
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0xC3 : 0));
        b >>= 1;
    }
    return product;
}

// gfMul by each of the sixteen coefficients.
constexpr std::array<std::array<uint8_t, 256>, 16> makeKuznyechikMulTables() {
    std::array<std::array<uint8_t, 256>, 16> tables{};
    for (int i = 0; i < 16; ++i) {
        for (int v = 0; v < 256; ++v) {
            tables[i][v] = kuznyechikMul(static_cast<uint8_t>(v), kKuznyechikL[i]);
        }
    }
    return tables;
}

inline constexpr auto kKuznyechikMulTables = makeKuznyechikMulTables();

// L and its inverse, bytes in the printed order.
constexpr KuznyechikBlock kuznyechikLinear(KuznyechikBlock a) {
    for (int round = 0; round < 16; ++round) {
        uint8_t l = 0;
        for (int i = 0; i < 16; ++i) {
            l ^= kKuznyechikMulTables[i][a[i]];
        }
        for (int i = 15; i > 0; --i) {
            a[i] = a[i - 1];
        }
        a[0] = l;
    }
    return a;
}

constexpr KuznyechikBlock kuznyechikLinearInverse(KuznyechikBlock a) {
    for (int round = 0; round < 16; ++round) {
        const uint8_t first = a[0];
        for (int i = 0; i < 15; ++i) {
            a[i] = a[i + 1];
        }
        a[15] = first;
        uint8_t l = 0;
        for (int i = 0; i < 16; ++i) {
            l ^= kKuznyechikMulTables[i][a[i]];
        }
        a[15] = l;
    }
    return a;
}

constexpr std::array<uint8_t, 256> makeKuznyechikInversePi() {
    std::array<uint8_t, 256> inverse{};
    for (int v = 0; v < 256; ++v) {
        inverse[kGostPi[v]] = static_cast<uint8_t>(v);
    }
    return inverse;
}

inline constexpr auto kKuznyechikInversePi = makeKuznyechikInversePi();

// Entry v of table i: the linear map (forward: L of the block whose byte i
// is S(v); backward: L^-1 of the block whose byte i is S^-1(v)), as two
// 64-bit words in memory order, so that one entry is also one 128-bit load.
struct alignas(16) KuznyechikEntry {
    uint64_t lo;
    uint64_t hi;
};
using KuznyechikTables = std::array<std::array<KuznyechikEntry, 256>, 16>;

extern const KuznyechikTables kKuznyechikForward;
extern const KuznyechikTables kKuznyechikBackward;

// One road: every function takes whole blocks, input and output may be the
// same buffer; chain is the mode's one-block register (CBC and CFB: the last
// ciphertext block or the IV; OFB: the last gamma block or the IV; the MAC:
// its running state), counter CTR's big-endian counter; each comes back
// advanced. Decryption takes the keys of kuznyechikDecryptionKeys.
struct KuznyechikRoad {
    void (*encrypt)(const KuznyechikKeys& keys, const uint8_t* input, uint8_t* output,
                    size_t blocks);
    void (*decrypt)(const KuznyechikKeys& decryption, const uint8_t* input, uint8_t* output,
                    size_t blocks);
    void (*cbcEncrypt)(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input,
                       uint8_t* output, size_t blocks);
    void (*cbcDecrypt)(const KuznyechikKeys& decryption, uint8_t* chain, const uint8_t* input,
                       uint8_t* output, size_t blocks);
    void (*cfbEncrypt)(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input,
                       uint8_t* output, size_t blocks);
    void (*cfbDecrypt)(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input,
                       uint8_t* output, size_t blocks);
    void (*ofb)(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input, uint8_t* output,
                size_t blocks);
    void (*ctr)(const KuznyechikKeys& keys, uint8_t* counter, const uint8_t* input, uint8_t* output,
                size_t blocks);
    void (*mac)(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input, size_t blocks);
};

extern const KuznyechikRoad kKuznyechikPortable;
// Call only when cpuHasAvx2().
extern const KuznyechikRoad kKuznyechikAvx2;
// Call only when cpuHasAvx512Gfni().
extern const KuznyechikRoad kKuznyechikAvx512;

bool cpuHasAvx2();
// AVX-512 F, BW, VL and VBMI with GFNI.
bool cpuHasAvx512Gfni();

// The widest road this processor offers up to the road limit.
const KuznyechikRoad& kuznyechikRoadInForce();

// The modes of a road whose cipher is a table walk, from its block
// functions: Core::encrypt and Core::decrypt (keys, input, output, blocks),
// which take independent blocks together where they can. The modes that
// allow it hand them up to kChunk blocks at once.
template <typename Core>
struct KuznyechikTableModes {
    static constexpr size_t kChunk = 8;
    static constexpr size_t kBlock = 16;

    static void xorBlock(uint8_t* out, const uint8_t* a, const uint8_t* b) {
        uint64_t x[2];
        uint64_t y[2];
        std::memcpy(x, a, kBlock);
        std::memcpy(y, b, kBlock);
        x[0] ^= y[0];
        x[1] ^= y[1];
        std::memcpy(out, x, kBlock);
    }

    static void cbcEncrypt(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input,
                           uint8_t* output, size_t blocks) {
        uint8_t x[kBlock];
        std::memcpy(x, chain, kBlock);
        for (size_t b = 0; b < blocks; ++b) {
            xorBlock(x, x, input + kBlock * b);
            Core::encrypt(keys, x, x, 1);
            std::memcpy(output + kBlock * b, x, kBlock);
        }
        std::memcpy(chain, x, kBlock);
    }

    static void cbcDecrypt(const KuznyechikKeys& decryption, uint8_t* chain, const uint8_t* input,
                           uint8_t* output, size_t blocks) {
        uint8_t cipher[kBlock * (kChunk + 1)];
        uint8_t plain[kBlock * kChunk];
        std::memcpy(cipher, chain, kBlock);
        while (blocks > 0) {
            const size_t n = std::min(blocks, kChunk);
            std::memcpy(cipher + kBlock, input, kBlock * n);
            Core::decrypt(decryption, cipher + kBlock, plain, n);
            for (size_t b = 0; b < n; ++b) {
                xorBlock(output + kBlock * b, plain + kBlock * b, cipher + kBlock * b);
            }
            std::memcpy(cipher, cipher + kBlock * n, kBlock);
            blocks -= n;
            input += kBlock * n;
            output += kBlock * n;
        }
        std::memcpy(chain, cipher, kBlock);
        wipeMemory(plain, sizeof plain);
    }

    static void cfbEncrypt(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input,
                           uint8_t* output, size_t blocks) {
        uint8_t x[kBlock];
        std::memcpy(x, chain, kBlock);
        for (size_t b = 0; b < blocks; ++b) {
            Core::encrypt(keys, x, x, 1);
            xorBlock(x, x, input + kBlock * b);
            std::memcpy(output + kBlock * b, x, kBlock);
        }
        std::memcpy(chain, x, kBlock);
    }

    static void cfbDecrypt(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input,
                           uint8_t* output, size_t blocks) {
        uint8_t cipher[kBlock * (kChunk + 1)];
        uint8_t gamma[kBlock * kChunk];
        std::memcpy(cipher, chain, kBlock);
        while (blocks > 0) {
            const size_t n = std::min(blocks, kChunk);
            std::memcpy(cipher + kBlock, input, kBlock * n);
            Core::encrypt(keys, cipher, gamma, n);
            for (size_t b = 0; b < n; ++b) {
                xorBlock(output + kBlock * b, gamma + kBlock * b, cipher + kBlock * (b + 1));
            }
            std::memcpy(cipher, cipher + kBlock * n, kBlock);
            blocks -= n;
            input += kBlock * n;
            output += kBlock * n;
        }
        std::memcpy(chain, cipher, kBlock);
        wipeMemory(gamma, sizeof gamma);
    }

    static void ofb(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input,
                    uint8_t* output, size_t blocks) {
        uint8_t gamma[kBlock];
        std::memcpy(gamma, chain, kBlock);
        for (size_t b = 0; b < blocks; ++b) {
            Core::encrypt(keys, gamma, gamma, 1);
            xorBlock(output + kBlock * b, input + kBlock * b, gamma);
        }
        std::memcpy(chain, gamma, kBlock);
        wipeMemory(gamma, sizeof gamma);
    }

    static void ctr(const KuznyechikKeys& keys, uint8_t* counter, const uint8_t* input,
                    uint8_t* output, size_t blocks) {
        uint8_t gamma[kBlock * kChunk];
        while (blocks > 0) {
            const size_t n = std::min(blocks, kChunk);
            for (size_t b = 0; b < n; ++b) {
                std::memcpy(gamma + kBlock * b, counter, kBlock);
                for (size_t i = kBlock; i-- > 0;) {
                    if (++counter[i] != 0) {
                        break;
                    }
                }
            }
            Core::encrypt(keys, gamma, gamma, n);
            for (size_t b = 0; b < n; ++b) {
                xorBlock(output + kBlock * b, input + kBlock * b, gamma + kBlock * b);
            }
            blocks -= n;
            input += kBlock * n;
            output += kBlock * n;
        }
        wipeMemory(gamma, sizeof gamma);
    }

    static void mac(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input,
                    size_t blocks) {
        uint8_t x[kBlock];
        std::memcpy(x, chain, kBlock);
        for (size_t b = 0; b < blocks; ++b) {
            xorBlock(x, x, input + kBlock * b);
            Core::encrypt(keys, x, x, 1);
        }
        std::memcpy(chain, x, kBlock);
        wipeMemory(x, sizeof x);
    }

    static constexpr KuznyechikRoad road() {
        return {Core::encrypt, Core::decrypt, cbcEncrypt, cbcDecrypt, cfbEncrypt,
                cfbDecrypt,    ofb,           ctr,        mac};
    }
};

}  // namespace icrypto::detail
