#include "pkcs11-module/core/random_generator.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "pkcs11-module/core/core_record.h"
#include "pki/crypto/prng.h"

namespace kamvo {

namespace {

inline constexpr int kCandidates = 10;

void releaseHash(PrngContext* context) {
    gost3411_2012Free(context->hash);
    context->hash = nullptr;
}

// Counts the 64-byte state up by one, least significant byte first.
void increment(uint8_t* state) {
    for (int i = 0; i < 64 && ++state[i] == 0; ++i) {
    }
}

Status nextBlock(PrngContext* context) {
    for (int candidate = 0; candidate < kCandidates; ++candidate) {
        increment(context->state);
        Status status = gost3411_2012Update(context->hash, context->state, 64);
        if (status == kCoreOk) {
            status = gost3411_2012Final(context->hash, context->block);
        }
        if (status != kCoreOk) {
            return status;
        }
        context->position = 0;
        // The same screen as the signing library's generator.
        if (icrypto::prngSelfTest(context->block)) {
            return kCoreOk;
        }
    }
    fillBuffer(context->block, 0, sizeof context->block);
    context->position = sizeof context->block;
    context->ready = 0;
    return kCorePrngSelfTestFailed;
}

// A generator under its handle; its context is wiped and freed with it.
struct GeneratorEntry : ServiceContext {
    explicit GeneratorEntry(PrngContext* made) : context(made) {}
    GeneratorEntry(const GeneratorEntry&) = delete;
    GeneratorEntry& operator=(const GeneratorEntry&) = delete;
    ~GeneratorEntry() override { prngContextFree(context); }

    PrngContext* context;
};

}  // namespace

PrngContext* prngContextNew() {
    return newRecord<PrngContext>(kPrngTag);
}

void prngContextFree(PrngContext* context) {
    if (context == nullptr || context->tag != kPrngTag) {
        return;
    }
    releaseHash(context);
    freeRecord(context, kPrngTag);
}

Status prngSeed(PrngContext* context, const uint8_t* seed, size_t seedLength) {
    if (context == nullptr || context->tag != kPrngTag) {
        return kCoreBadHandle;
    }
    releaseHash(context);
    context->ready = 0;
    fillBuffer(context->state, 0, sizeof context->state);
    fillBuffer(context->block, 0, sizeof context->block);
    context->position = 0;
    if (seed == nullptr || seedLength < 32 || seedLength > 48) {
        return kCoreBadArgument;
    }
    context->hash = gost3411_2012New();
    if (context->hash == nullptr) {
        return kStatusNoMemory;
    }
    std::memcpy(context->state, seed, seedLength);
    context->position = sizeof context->block;
    const Status status = gost3411_2012Init(context->hash, 0);
    if (status == kCoreOk) {
        context->ready = 1;
    }
    return status;
}

Status prngRead(PrngContext* context, uint8_t* output, size_t length) {
    if (!isReady(context, kPrngTag)) {
        return kCoreBadHandle;
    }
    while (length != 0) {
        if (context->position == sizeof context->block) {
            if (const Status status = nextBlock(context); status != kCoreOk) {
                return status;
            }
        }
        const size_t take = std::min<size_t>(length, sizeof context->block - context->position);
        std::memcpy(output, context->block + context->position, take);
        context->position += static_cast<uint32_t>(take);
        output += take;
        length -= take;
    }
    return kCoreOk;
}

CryptoHandle* prngCreate(const uint8_t* seed, size_t seedLength) {
    PrngContext* made = prngContextNew();
    if (made == nullptr) {
        return nullptr;
    }
    std::unique_ptr<GeneratorEntry> entry = makeNothrow<GeneratorEntry>(made);
    if (entry == nullptr) {
        prngContextFree(made);
        return nullptr;
    }
    if (prngSeed(entry->context, seed, seedLength) != kCoreOk) {
        return nullptr;
    }
    return registryAdd(kRandomList, std::move(entry));
}

Status prngGenerate(CryptoHandle* handle, uint8_t* output, size_t length) {
    if (handle == nullptr) {
        return kCoreBadHandle;
    }
    RegistryEntry* node = nullptr;
    if (const Status status = registryFind(kRandomList, *handle, &node); status != kCoreOk) {
        return status;
    }
    return prngRead(static_cast<GeneratorEntry*>(node->object.get())->context, output, length);
}

Status prngDestroy(CryptoHandle* handle) {
    if (handle == nullptr) {
        return kCoreBadHandle;
    }
    // The context (wiped) and the handle number go with the entry.
    return registryTake(kRandomList, *handle) != nullptr ? kCoreOk : kCoreBadHandle;
}

}  // namespace kamvo
