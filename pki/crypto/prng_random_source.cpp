#include "pki/crypto/prng_random_source.h"

#include <new>

#include "pki/crypto/icrypto_errors.h"
#include "pki/crypto/secure_wipe.h"

namespace icrypto {

PrngRandomSource::PrngRandomSource(PrngRecord* borrowed) : record_(borrowed), owned_(false) {}

PrngRandomSource::PrngRandomSource(PrngRecord* owned, Owned) : record_(owned), owned_(true) {}

PrngRandomSource::~PrngRandomSource() {
    if (owned_ && record_ != nullptr) {
        prngFree(record_);
    }
}

bool PrngRandomSource::ready() const {
    return record_ != nullptr && record_->ready == 1;
}

int PrngRandomSource::generate(std::span<uint8_t> out) {
    if (record_ == nullptr) {
        return kWrongTag;
    }
    return prngGenerate(record_, out.data(), static_cast<ptrdiff_t>(out.size()));
}

std::unique_ptr<RandomSource> PrngRandomSource::derive(int& code) {
    PrngRecord* child = prngNew();
    if (child == nullptr) {
        code = kNoMemory;
        return nullptr;
    }
    uint8_t seed[kPrngSeedSize];
    code = kSelfTestFailed;
    for (int attempt = 0; attempt < kPrngAttempts; ++attempt) {
        int drawn = generate(seed);
        if (drawn != kOk) {
            code = drawn;
            break;
        }
        code = prngInit(child, seed);
        if (code != kSelfTestFailed) {
            break;
        }
    }
    wipeMemory(seed, sizeof(seed));
    if (code != kOk) {
        prngFree(child);
        return nullptr;
    }
    std::unique_ptr<RandomSource> source(new (std::nothrow) PrngRandomSource(child, Owned{}));
    if (source == nullptr) {
        prngFree(child);
        code = kNoMemory;
    }
    return source;
}

}  // namespace icrypto
