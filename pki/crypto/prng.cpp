#include "pki/crypto/prng.h"

#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "common/random.h"
#include "pki/crypto/heap_record.h"
#include "pki/crypto/icrypto_errors.h"
#include "pki/crypto/secure_wipe.h"

namespace icrypto {

namespace {

// The seeding and the blocks use the CryptoPro-A substitution set.
constexpr int kPrngSboxSet = kSboxCryptoProA;

constexpr int kMinOnes = 101;
constexpr int kMaxOnes = 155;
constexpr int kMinChanges = 101;
constexpr int kMaxChanges = 154;
constexpr int kMaxRun = 24;

constexpr size_t kBlockWords = kPrngBlockSize / 8;

// The substitution set's record, built once: every signature seeds two
// generators.
const SboxRecord& prngSbox() {
    static const SboxRecord record = [] {
        SboxRecord built{};
        sboxInit(&built, kPrngSboxSet);
        return built;
    }();
    return record;
}

// Encrypts zeros: the keystream itself.
int keystream(CtrRecord* ctr, uint8_t* out, size_t size) {
    std::memset(out, 0, size);
    return ctrCrypt(ctr, out, out, size);
}

int refill(PrngRecord* record) {
    for (int attempt = 0; attempt < kPrngAttempts; ++attempt) {
        if (const int code = keystream(record->ctr, record->block, kPrngBlockSize); code != kOk) {
            return code;
        }
        if (prngSelfTest(record->block)) {
            record->position = 0;
            return kOk;
        }
    }
    wipeMemory(record->block, sizeof record->block);
    record->position = kPrngBlockSize;
    record->ready = 0;
    return kSelfTestFailed;
}

// The operating system's random source; its failure (qs::GetRandomError)
// reaches the caller as it is.
void systemSeed(uint8_t* out, size_t size) {
    qs::fillRandom(out, size);
}

struct PrngDeleter {
    void operator()(PrngRecord* record) const { prngFree(record); }
};

}  // namespace

bool prngSelfTest(const uint8_t* block) {
    // Bit i of the block (least significant bit of each byte first) is bit
    // i % 64 of word i / 64.
    uint64_t words[kBlockWords];
    for (size_t w = 0; w < kBlockWords; ++w) {
        words[w] = 0;
        for (size_t b = 0; b < 8; ++b) {
            words[w] |= static_cast<uint64_t>(block[8 * w + b]) << (8 * b);
        }
    }
    int ones = 0;
    int changes = 0;
    // Where the run that the next change ends began: bit 0, then each change.
    int runStart = 0;
    bool longRun = false;
    for (size_t w = 0; w < kBlockWords; ++w) {
        const uint64_t previousBits = (words[w] << 1) | (w == 0 ? 0 : words[w - 1] >> 63);
        // Bit i set: bit i differs from bit i - 1; bit 0 has no neighbour.
        uint64_t changed = words[w] ^ previousBits;
        if (w == 0) {
            changed &= ~uint64_t{1};
        }
        ones += std::popcount(words[w]);
        changes += std::popcount(changed);
        // A run counts once the other value ends it; the last run of the
        // block is never measured.
        while (changed != 0) {
            const int at = static_cast<int>(64 * w) + std::countr_zero(changed);
            longRun = longRun || at - runStart > kMaxRun;
            runStart = at;
            changed &= changed - 1;
        }
    }
    return !longRun && ones >= kMinOnes && ones <= kMaxOnes && changes >= kMinChanges &&
           changes <= kMaxChanges;
}

PrngRecord* prngNew() {
    auto* record = newRecord<PrngRecord>();
    if (record == nullptr) {
        return nullptr;
    }
    record->ctr = ctrNew();
    if (record->ctr == nullptr) {
        freeRecord(record);
        return nullptr;
    }
    return record;
}

int prngInit(PrngRecord* record, const uint8_t* seed) {
    record->ready = 0;
    const SboxRecord* sbox = &prngSbox();
    uint8_t derived[kPrngSeedSize];  // key K' then IV V'
    int code = ctrInit(record->ctr, sbox, seed + 32, seed);
    if (code == kOk) {
        code = keystream(record->ctr, derived, 32);
    }
    if (code == kOk) {
        code = keystream(record->ctr, derived + 32, 8);
    }
    if (code == kOk && !prngSelfTest(derived)) {
        code = kSelfTestFailed;
    }
    if (code == kOk) {
        code = ctrInit(record->ctr, sbox, derived + 32, derived);
    }
    if (code == kOk) {
        wipeMemory(record->block, sizeof record->block);
        record->position = kPrngBlockSize;
        record->ready = 1;
    }
    wipeMemory(derived, sizeof derived);
    return code;
}

int prngGenerate(PrngRecord* record, uint8_t* out, ptrdiff_t count) {
    if (count <= 0) {
        return kOk;
    }
    if (record->ready != 1) {
        return kNotReady;
    }
    for (ptrdiff_t i = 0; i < count; ++i) {
        if (record->position >= kPrngBlockSize) {
            if (const int code = refill(record); code != kOk) {
                return code;
            }
        }
        // A byte handed out is not kept.
        out[i] = record->block[record->position];
        record->block[record->position] = 0;
        ++record->position;
    }
    return kOk;
}

void prngFree(PrngRecord* record) {
    if (record != nullptr) {
        ctrFree(record->ctr);
        freeRecord(record);
    }
}

Prng::Prng() : Prng(SeedSource(systemSeed)) {}

Prng::Prng(const SeedSource& source) {
    std::unique_ptr<PrngRecord, PrngDeleter> record(prngNew());
    if (!record) {
        throw PrngError();
    }
    uint8_t seed[kPrngSeedSize];
    for (int attempt = 0; attempt < kPrngAttempts; ++attempt) {
        try {
            source(seed, sizeof seed);
        } catch (...) {
            wipeMemory(seed, sizeof seed);
            throw;
        }
        const int code = prngInit(record.get(), seed);
        wipeMemory(seed, sizeof seed);
        if (code == kOk) {
            record_ = record.release();
            return;
        }
        if (code != kSelfTestFailed) {
            break;
        }
    }
    throw PrngError();
}

Prng::~Prng() {
    prngFree(record_);
}

Bytes Prng::generate(size_t count) {
    Bytes out(count);
    if (prngGenerate(record_, out.data(), static_cast<ptrdiff_t>(count)) != kOk) {
        wipeMemory(out.data(), out.size());
        throw PrngError();
    }
    return out;
}

}  // namespace icrypto
