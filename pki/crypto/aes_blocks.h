#pragma once

// The block layers behind the AES functions of aes.h: the portable T-table
// form (the fallback, and the reference the tests hold the others to), the
// one on the x86 AES instructions and the one on their vector form. Each takes whole blocks; CBC's
// chaining value and CTR's counter (a big-endian 128-bit number) are the
// caller's and come back advanced.

#include <cstddef>
#include <cstdint>

#include "pki/crypto/aes.h"

namespace icrypto::detail {

void aesEncryptPortable(const AesKeys& keys, const uint8_t* input, uint8_t* output, size_t blocks);
void aesDecryptPortable(const AesKeys& keys, const uint8_t* input, uint8_t* output, size_t blocks);
void aesCbcEncryptPortable(const AesKeys& keys, uint8_t* iv, const uint8_t* input, uint8_t* output,
                           size_t blocks);
void aesCbcDecryptPortable(const AesKeys& keys, uint8_t* iv, const uint8_t* input, uint8_t* output,
                           size_t blocks);
void aesCtrPortable(const AesKeys& keys, uint8_t* counter, const uint8_t* input, uint8_t* output,
                    size_t blocks);

// With AES-NI; call only when cpuHasAesNi().
void aesEncryptAesNi(const AesKeys& keys, const uint8_t* input, uint8_t* output, size_t blocks);
void aesDecryptAesNi(const AesKeys& keys, const uint8_t* input, uint8_t* output, size_t blocks);
void aesCbcEncryptAesNi(const AesKeys& keys, uint8_t* iv, const uint8_t* input, uint8_t* output,
                        size_t blocks);
void aesCbcDecryptAesNi(const AesKeys& keys, uint8_t* iv, const uint8_t* input, uint8_t* output,
                        size_t blocks);
void aesCtrAesNi(const AesKeys& keys, uint8_t* counter, const uint8_t* input, uint8_t* output,
                 size_t blocks);
bool cpuHasAesNi();

// With the vector AES instructions on 512-bit registers (32 blocks at a time,
// the rest through AES-NI); call only when cpuHasVectorAes().
void aesEncryptVectorAes(const AesKeys& keys, const uint8_t* input, uint8_t* output, size_t blocks);
void aesDecryptVectorAes(const AesKeys& keys, const uint8_t* input, uint8_t* output, size_t blocks);
void aesCbcDecryptVectorAes(const AesKeys& keys, uint8_t* iv, const uint8_t* input, uint8_t* output,
                            size_t blocks);
void aesCtrVectorAes(const AesKeys& keys, uint8_t* counter, const uint8_t* input, uint8_t* output,
                     size_t blocks);
bool cpuHasVectorAes();

}  // namespace icrypto::detail
