#pragma once

#include <cstddef>
#include <cstdint>

#include "pki/crypto/cpu_road.h"

// Kuznyechik (GOST R 34.12-2015, RFC 7801): 128-bit blocks, 256-bit keys.
// Keys and blocks are byte strings in the order the standard prints them
// (the first byte the most significant). Every function runs on the widest
// road this processor offers (cpu_road.h): AVX-512 with GFNI, AVX2, or the
// portable one.
namespace icrypto {

inline constexpr size_t kKuznyechikBlockSize = 16;
inline constexpr size_t kKuznyechikKeySize = 32;

// Ten round keys, each a block as two 64-bit words in memory order.
struct KuznyechikKeys {
    uint64_t k[10][2];
};

void kuznyechikExpandKey(const uint8_t* key, KuznyechikKeys& keys);
// The keys of the table-driven inverse cipher from the encryption keys.
void kuznyechikDecryptionKeys(const KuznyechikKeys& encryption, KuznyechikKeys& decryption);

// Whole blocks; input and output may be the same buffer.
void kuznyechikEncryptBlocks(const KuznyechikKeys& keys, const uint8_t* input, uint8_t* output,
                             size_t blocks);
void kuznyechikDecryptBlocks(const KuznyechikKeys& decryption, const uint8_t* input,
                             uint8_t* output, size_t blocks);

// The modes of GOST R 34.13-2015 over whole blocks with a register of one
// block (m = n, and the CFB segment s = n), each on the widest road its
// chaining allows. chain is the 16-byte register and comes back advanced:
// CBC and CFB keep the last ciphertext block, OFB the last gamma block, the
// MAC its running state (E(state ^ block) for each block, no final step);
// CTR's counter is a big-endian 128-bit number, advanced by the blocks.
// Input and output may be the same buffer.
void kuznyechikCbcEncrypt(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input,
                          uint8_t* output, size_t blocks);
void kuznyechikCbcDecrypt(const KuznyechikKeys& decryption, uint8_t* chain, const uint8_t* input,
                          uint8_t* output, size_t blocks);
void kuznyechikCfbEncrypt(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input,
                          uint8_t* output, size_t blocks);
void kuznyechikCfbDecrypt(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input,
                          uint8_t* output, size_t blocks);
void kuznyechikOfb(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input,
                   uint8_t* output, size_t blocks);
void kuznyechikCtr(const KuznyechikKeys& keys, uint8_t* counter, const uint8_t* input,
                   uint8_t* output, size_t blocks);
void kuznyechikMacBlocks(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input,
                         size_t blocks);

// The road the calls take now.
CpuRoad kuznyechikRoad();

// The cipher as the modes of gost3413_modes.h take it: a call encrypts
// whole blocks, and the modes' whole-block runs go to the functions above.
struct KuznyechikEncryptor {
    const KuznyechikKeys* keys;

    void operator()(const uint8_t* input, uint8_t* output, size_t blocks) const {
        kuznyechikEncryptBlocks(*keys, input, output, blocks);
    }
    void cbcEncrypt(uint8_t* chain, const uint8_t* input, uint8_t* output, size_t blocks) const {
        kuznyechikCbcEncrypt(*keys, chain, input, output, blocks);
    }
    void cfb(bool decrypt, uint8_t* chain, const uint8_t* input, uint8_t* output,
             size_t blocks) const {
        (decrypt ? kuznyechikCfbDecrypt : kuznyechikCfbEncrypt)(*keys, chain, input, output,
                                                                blocks);
    }
    void ofb(uint8_t* chain, const uint8_t* input, uint8_t* output, size_t blocks) const {
        kuznyechikOfb(*keys, chain, input, output, blocks);
    }
    void ctr(uint8_t* counter, const uint8_t* input, uint8_t* output, size_t blocks) const {
        kuznyechikCtr(*keys, counter, input, output, blocks);
    }
    void mac(uint8_t* chain, const uint8_t* input, size_t blocks) const {
        kuznyechikMacBlocks(*keys, chain, input, blocks);
    }
};

// The same for the decryption keys: CBC decryption.
struct KuznyechikDecryptor {
    const KuznyechikKeys* keys;

    void operator()(const uint8_t* input, uint8_t* output, size_t blocks) const {
        kuznyechikDecryptBlocks(*keys, input, output, blocks);
    }
    void cbcDecrypt(uint8_t* chain, const uint8_t* input, uint8_t* output, size_t blocks) const {
        kuznyechikCbcDecrypt(*keys, chain, input, output, blocks);
    }
};

}  // namespace icrypto
