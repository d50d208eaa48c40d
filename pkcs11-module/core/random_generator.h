#pragma once

#include <cstddef>
#include <cstdint>

#include "pkcs11-module/core/hash_contexts.h"
#include "pkcs11-module/core/service_handles.h"

// The core's random generator: a seed of 32 to 48 bytes stretched with
// GOST R 34.11-2012-256 over a 512-bit counter, every 32-byte block screened
// statistically before any of it leaves. Generators live in list 0.
namespace kamvo {

inline constexpr uint32_t kPrngTag = 0x11111111;

struct PrngContext {
    uint32_t tag;
    uint32_t ready;
    uint8_t state[64];
    uint8_t block[32];
    uint32_t position;  // bytes of block handed out; 32 when used up
    Gost3411_2012Context* hash;
};

PrngContext* prngContextNew();
void prngContextFree(PrngContext* context);
Status prngSeed(PrngContext* context, const uint8_t* seed, size_t seedLength);
// After ten failing blocks in a row (0x80000A09) the generator refuses
// every further read: its caller seeds a new one.
Status prngRead(PrngContext* context, uint8_t* output, size_t length);

CryptoHandle* prngCreate(const uint8_t* seed, size_t seedLength);
Status prngGenerate(CryptoHandle* handle, uint8_t* output, size_t length);
Status prngDestroy(CryptoHandle* handle);

}  // namespace kamvo
