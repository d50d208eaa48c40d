#pragma once

// Block functions of the SHA engines: each absorbs whole 64-byte (SHA-1,
// SHA-256) or 128-byte (SHA-512) blocks into the chaining state.

#include <cstddef>
#include <cstdint>

namespace icrypto::detail {

void sha1CompressPortable(uint32_t state[5], const uint8_t* blocks, size_t count);
void sha256CompressPortable(uint32_t state[8], const uint8_t* blocks, size_t count);
void sha512CompressPortable(uint64_t state[8], const uint8_t* blocks, size_t count);

// With the x86 SHA extensions; call only when cpuHasShaExtensions().
void sha1CompressShaNi(uint32_t state[5], const uint8_t* blocks, size_t count);
void sha256CompressShaNi(uint32_t state[8], const uint8_t* blocks, size_t count);
bool cpuHasShaExtensions();

// The fastest variant this processor runs.
void sha1Compress(uint32_t state[5], const uint8_t* blocks, size_t count);
void sha256Compress(uint32_t state[8], const uint8_t* blocks, size_t count);
void sha512Compress(uint64_t state[8], const uint8_t* blocks, size_t count);

}  // namespace icrypto::detail
