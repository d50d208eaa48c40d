#pragma once

// Block functions of the SHA engines: each absorbs whole 64-byte (SHA-1,
// SHA-256) or 128-byte (SHA-512) blocks into the chaining state.

#include <cstddef>
#include <cstdint>

namespace icrypto::detail {

// The SHA-256 round constants (FIPS 180-4, 4.2.2).
inline constexpr uint32_t kSha256K[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2};

void sha1CompressPortable(uint32_t state[5], const uint8_t* blocks, size_t count);
void sha256CompressPortable(uint32_t state[8], const uint8_t* blocks, size_t count);
// SHA-512's block functions take count whole blocks, then lastCount blocks
// from last (the padded end of a message, kept apart from it), as one run.
void sha512CompressPortable(uint64_t state[8], const uint8_t* blocks, size_t count,
                            const uint8_t* last, size_t lastCount);

// With the x86 SHA extensions; call only when cpuHasShaExtensions().
void sha1CompressShaNi(uint32_t state[5], const uint8_t* blocks, size_t count);
void sha256CompressShaNi(uint32_t state[8], const uint8_t* blocks, size_t count);
bool cpuHasShaExtensions();

// SHA-512 with BMI2's rotations, and with the schedule on AVX2 or AVX-512VL
// as well; call only when the matching check said yes.
void sha512CompressBmi2(uint64_t state[8], const uint8_t* blocks, size_t count, const uint8_t* last,
                        size_t lastCount);
void sha512CompressAvx2(uint64_t state[8], const uint8_t* blocks, size_t count, const uint8_t* last,
                        size_t lastCount);
void sha512CompressAvx512(uint64_t state[8], const uint8_t* blocks, size_t count,
                          const uint8_t* last, size_t lastCount);
bool cpuHasBmi2();
bool cpuHasAvx2AndBmi2();
bool cpuHasAvx512VlAndBmi2();

// The fastest variant this processor runs.
void sha1Compress(uint32_t state[5], const uint8_t* blocks, size_t count);
void sha256Compress(uint32_t state[8], const uint8_t* blocks, size_t count);
void sha512Compress(uint64_t state[8], const uint8_t* blocks, size_t count);
// A message's whole blocks and then its padded last blocks in one run: the
// vector roads start and drain their pipeline once, not once a part, which
// is most of the cost of a short message's digest.
void sha512CompressThen(uint64_t state[8], const uint8_t* blocks, size_t count, const uint8_t* last,
                        size_t lastCount);

}  // namespace icrypto::detail
