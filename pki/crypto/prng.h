#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/bytes.h"
#include "pki/crypto/gost28147.h"

// The random source of the software GOST keys: system randomness turned into
// a GOST 28147-89 counter-mode keystream, every 32-byte block screened by a
// statistical self-test before any of its bytes leaves the generator.
namespace icrypto {

inline constexpr size_t kPrngSeedSize = 40;
inline constexpr size_t kPrngBlockSize = 32;
// Seeding attempts, and failing blocks in a row, before the generator gives up.
inline constexpr int kPrngAttempts = 5;

struct PrngRecord {
    CtrRecord* ctr = nullptr;
    uint8_t block[kPrngBlockSize] = {};
    uint32_t position = kPrngBlockSize;  // next unused byte of block; kPrngBlockSize when used up
    uint32_t ready = 0;
};

// Flat layer; each returns kOk or an error code. A record from prngNew holds
// its own counter-mode record and is ready once prngInit has succeeded.
PrngRecord* prngNew();
// One seeding attempt from kPrngSeedSize bytes.
int prngInit(PrngRecord* record, const uint8_t* seed);
// A count of zero or less returns at once.
int prngGenerate(PrngRecord* record, uint8_t* out, ptrdiff_t count);
void prngFree(PrngRecord* record);
// The statistical screen of one 32-byte block.
bool prngSelfTest(const uint8_t* block);

// Where seed bytes come from; the default is the operating system
// (qs::getRandom).
using SeedSource = std::function<void(uint8_t* out, size_t size)>;

class Prng {
public:
    Prng();
    explicit Prng(const SeedSource& source);
    ~Prng();
    Prng(const Prng&) = delete;
    Prng& operator=(const Prng&) = delete;

    Bytes generate(size_t count);

    // For the signature code, which seeds its own generators from this one.
    PrngRecord* record() const { return record_; }

private:
    PrngRecord* record_ = nullptr;
};

}  // namespace icrypto
