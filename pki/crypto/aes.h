#pragma once

#include <cstddef>
#include <cstdint>

// AES (FIPS 197) for the PKCS#11 module's AES mechanisms: on the processor's
// AES instructions where it has them, else in the portable T-table form.
namespace icrypto {

inline constexpr size_t kAesBlockSize = 16;

struct AesKeys {
    uint32_t roundKeys[60];
    uint32_t rounds;  // 10, 12 or 14
};

// key is 16, 24 or 32 bytes (false otherwise). The decryption schedule is
// that of the equivalent inverse cipher.
bool aesExpandKey(const uint8_t* key, size_t keyLength, bool decrypt, AesKeys& keys);

// Whole blocks; input and output may be the same buffer.
void aesEncryptBlocks(const AesKeys& keys, const uint8_t* input, uint8_t* output, size_t blocks);
void aesDecryptBlocks(const AesKeys& keys, const uint8_t* input, uint8_t* output, size_t blocks);

// CBC (SP 800-38A) over whole blocks; iv is the running chaining value (16
// bytes) and comes back as the last ciphertext block.
void aesCbcEncrypt(const AesKeys& keys, uint8_t* iv, const uint8_t* input, uint8_t* output,
                   size_t blocks);
void aesCbcDecrypt(const AesKeys& keys, uint8_t* iv, const uint8_t* input, uint8_t* output,
                   size_t blocks);
// CTR over whole blocks; counter is a 16-byte big-endian number, advanced
// by the number of blocks.
void aesCtr(const AesKeys& keys, uint8_t* counter, const uint8_t* input, uint8_t* output,
            size_t blocks);

}  // namespace icrypto
