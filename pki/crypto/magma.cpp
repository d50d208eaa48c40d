#include "pki/crypto/magma.h"

#include "pki/crypto/gost28147_rounds.h"
#include "pki/crypto/secure_wipe.h"

namespace icrypto {

namespace {

uint32_t loadBe32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void storeBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// A block is the 64-bit number a1 || a0 written most significant byte
// first; the rounds start on a0 (N1).
template <int Blocks>
void cryptRun(const Gost28147Tables& tables, const uint32_t roundKeys[32], const uint8_t* input,
              uint8_t* output) {
    uint32_t n1[Blocks];
    uint32_t n2[Blocks];
    for (int i = 0; i < Blocks; ++i) {
        n2[i] = loadBe32(input + 8 * i);
        n1[i] = loadBe32(input + 8 * i + 4);
    }
    detail::encryptBlocks<Blocks>(tables, roundKeys, n1, n2);
    for (int i = 0; i < Blocks; ++i) {
        storeBe32(output + 8 * i, n2[i]);
        storeBe32(output + 8 * i + 4, n1[i]);
    }
}

}  // namespace

void magmaSchedule(const uint8_t* key, bool decrypt, uint32_t roundKeys[32]) {
    uint32_t words[8];
    for (int i = 0; i < 8; ++i) {
        words[i] = loadBe32(key + 4 * i);
    }
    if (decrypt) {
        detail::expandDecryptionKeys(words, roundKeys);
    } else {
        detail::expandEncryptionKeys(words, roundKeys);
    }
    wipeMemory(words, sizeof words);
}

const Gost28147Tables& magmaTables() {
    return *sboxSetTables(kSboxTc26Z);
}

void magmaCryptBlocks(const uint32_t roundKeys[32], const uint8_t* input, uint8_t* output,
                      size_t blocks) {
    const Gost28147Tables& tables = magmaTables();
    size_t b = 0;
    for (; b + 3 <= blocks; b += 3) {
        cryptRun<3>(tables, roundKeys, input + 8 * b, output + 8 * b);
    }
    for (; b < blocks; ++b) {
        cryptRun<1>(tables, roundKeys, input + 8 * b, output + 8 * b);
    }
}

}  // namespace icrypto
