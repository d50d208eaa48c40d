#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pkcs11-module/core/hash_context.h"
#include "pkcs11-module/core/service_handles.h"

// The core's random generator: a seed of 32 to 48 bytes stretched with
// GOST R 34.11-2012-256 over a 512-bit counter, every 32-byte block screened
// statistically before any of it leaves.
namespace kamvo {

class RandomGenerator final : public ServiceObject {
public:
    ~RandomGenerator() override;

    // After ten failing blocks in a row (kCorePrngSelfTestFailed) the generator refuses
    // every further read: its caller seeds a new one.
    Status generate(uint8_t* output, size_t length);

private:
    friend std::unique_ptr<RandomGenerator> makeRandomGenerator(const uint8_t*, size_t);

    // Takes a seed of 32 to 48 bytes, as makeRandomGenerator has checked.
    Status seed(const uint8_t* seed, size_t seedLength);
    Status nextBlock();

    bool ready_ = false;
    uint8_t state_[64] = {};
    uint8_t block_[32] = {};
    uint32_t position_ = 0;  // bytes of block handed out; 32 when used up
    std::unique_ptr<HashContext> hash_;
};

// A generator seeded with 32 to 48 bytes; null for another length or when
// memory runs out.
std::unique_ptr<RandomGenerator> makeRandomGenerator(const uint8_t* seed, size_t seedLength);

}  // namespace kamvo
