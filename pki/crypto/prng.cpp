#include "pki/crypto/prng.h"

#include <cstring>
#include <memory>
#include <new>

#include "pki/crypto/icrypto_errors.h"
#include "pki/crypto/secure_wipe.h"
#include "pki/crypto/system_random.h"

namespace icrypto {

namespace {

// The seeding and the blocks use the CryptoPro-A substitution set.
constexpr int kPrngSboxSet = kSboxCryptoProA;

constexpr int kMinOnes = 101;
constexpr int kMaxOnes = 155;
constexpr int kMinChanges = 101;
constexpr int kMaxChanges = 154;
constexpr int kMaxRun = 24;

int bitAt(const uint8_t* block, int i) {
    return (block[i / 8] >> (i % 8)) & 1;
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

struct PrngDeleter {
    void operator()(PrngRecord* record) const { prngFree(record); }
};

}  // namespace

bool prngSelfTest(const uint8_t* block) {
    constexpr int bits = static_cast<int>(kPrngBlockSize) * 8;
    int ones = 0;
    int changes = 0;
    int run = 1;
    for (int i = 0; i < bits; ++i) {
        const int bit = bitAt(block, i);
        ones += bit;
        if (i == 0) {
            continue;
        }
        if (bit != bitAt(block, i - 1)) {
            ++changes;
            // A run counts once the other value ends it; the last run of
            // the block is never measured.
            if (run > kMaxRun) {
                return false;
            }
            run = 1;
        } else {
            ++run;
        }
    }
    return ones >= kMinOnes && ones <= kMaxOnes && changes >= kMinChanges && changes <= kMaxChanges;
}

PrngRecord* prngNew() {
    auto* record = new (std::nothrow) PrngRecord{};
    if (record == nullptr) {
        return nullptr;
    }
    record->ctr = ctrNew();
    if (record->ctr == nullptr) {
        delete record;
        return nullptr;
    }
    record->tag = kPrngRecordTag;
    record->position = kPrngBlockSize;
    return record;
}

int prngInit(PrngRecord* record, const uint8_t* seed) {
    if (record->tag != kPrngRecordTag) {
        return kWrongTag;
    }
    record->ready = 0;
    SboxRecord* sbox = sboxNew();
    if (sbox == nullptr) {
        return kNoMemory;
    }
    sboxInit(sbox, kPrngSboxSet);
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
    sboxFree(sbox);
    return code;
}

int prngGenerate(PrngRecord* record, uint8_t* out, ptrdiff_t count) {
    if (count <= 0) {
        return kOk;
    }
    if (record->tag != kPrngRecordTag) {
        return kWrongTag;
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
    if (record != nullptr && record->tag == kPrngRecordTag) {
        ctrFree(record->ctr);
        wipeMemory(record, sizeof *record);
        delete record;
    }
}

Prng::Prng() : Prng(SeedSource(systemRandom)) {}

Prng::Prng(const SeedSource& source) {
    std::unique_ptr<PrngRecord, PrngDeleter> record(prngNew());
    if (!record) {
        throw PrngError();
    }
    Bytes seed(kPrngSeedSize);
    for (int attempt = 0; attempt < kPrngAttempts; ++attempt) {
        try {
            source(seed.data(), seed.size());
        } catch (...) {
            wipeMemory(seed.data(), seed.size());
            throw;
        }
        const int code = prngInit(record.get(), seed.data());
        wipeMemory(seed.data(), seed.size());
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
