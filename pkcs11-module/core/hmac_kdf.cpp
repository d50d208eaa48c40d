#include "pkcs11-module/core/hmac_kdf.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "pkcs11-module/core/core_record.h"
#include "pkcs11-module/core/hash_contexts.h"
#include "pkcs11-module/core/key_registry.h"
#include "pki/crypto/gost28147_keywrap.h"
#include "pki/crypto/gost3412_cms.h"

namespace kamvo {

// One hash of the HMAC table behind untyped operations.
struct HmacHashKind {
    uint8_t blockLength;
    uint8_t outputLength;
    void* (*create)();
    Status (*init)(void* context, SboxRows sbox);
    Status (*update)(void* context, const uint8_t* data, size_t length);
    Status (*final)(void* context, uint8_t* output);
    void (*release)(void* context);
};

namespace {

template <typename Context, Context* (*New)(), Status (*Update)(Context*, const uint8_t*, size_t),
          Status (*Final)(Context*, uint8_t*), void (*Free)(Context*)>
struct KindOps {
    static void* create() { return New(); }
    static Status update(void* c, const uint8_t* d, size_t n) {
        return Update(static_cast<Context*>(c), d, n);
    }
    static Status final(void* c, uint8_t* out) { return Final(static_cast<Context*>(c), out); }
    static void release(void* c) { Free(static_cast<Context*>(c)); }
};

template <typename Context, Context* (*New)(), Status (*Init)(Context*),
          Status (*Update)(Context*, const uint8_t*, size_t), Status (*Final)(Context*, uint8_t*),
          void (*Free)(Context*)>
constexpr HmacHashKind plainKind(uint8_t block, uint8_t output) {
    using Ops = KindOps<Context, New, Update, Final, Free>;
    return {block,        output,
            &Ops::create, [](void* c, SboxRows) { return Init(static_cast<Context*>(c)); },
            &Ops::update, &Ops::final,
            &Ops::release};
}

template <uint32_t Mode>
constexpr HmacHashKind streebogKind() {
    using Ops = KindOps<Gost3411_2012Context, gost3411_2012New, gost3411_2012Update,
                        gost3411_2012Final, gost3411_2012Free>;
    return {64,
            Mode == 0 ? 32 : 64,
            &Ops::create,
            [](void* c, SboxRows) {
                return gost3411_2012Init(static_cast<Gost3411_2012Context*>(c), Mode);
            },
            &Ops::update,
            &Ops::final,
            &Ops::release};
}

constexpr HmacHashKind gost94Kind() {
    using Ops = KindOps<Gost3411_94Context, gost3411_94New, gost3411_94Update, gost3411_94Final,
                        gost3411_94Free>;
    return {32,
            32,
            &Ops::create,
            [](void* c, SboxRows sbox) {
                static constexpr uint8_t kZeroStart[32] = {};
                if (sbox == nullptr) {
                    return kCoreBadArgument;
                }
                return gost3411_94Init(static_cast<Gost3411_94Context*>(c), sbox, kZeroStart);
            },
            &Ops::update,
            &Ops::final,
            &Ops::release};
}

// GOST R 34.11-94 with its digest as RFC 5831 prints it (the Final output
// reversed), the form other libraries key their HMAC with. No hash id
// reaches it: only the standard form of the password-based PRF.
Status gost94StandardFinal(void* context, uint8_t* output) {
    const Status status = gost3411_94Final(static_cast<Gost3411_94Context*>(context), output);
    std::reverse(output, output + 32);
    return status;
}

HmacHashKind gost94StandardKind() {
    HmacHashKind kind = gost94Kind();
    kind.final = &gost94StandardFinal;
    return kind;
}

constexpr HmacHashKind kKinds[] = {
    plainKind<Md2Context, md2New, md2Init, md2Update, md2Final, md2Free>(16, 16),
    plainKind<Md5Context, md5New, md5Init, md5Update, md5Final, md5Free>(64, 16),
    plainKind<Sha1Context, sha1New, sha1Init, sha1Update, sha1Final, sha1Free>(64, 20),
    plainKind<Sha224Context, sha224New, sha224Init, sha224Update, sha224Final, sha224Free>(64, 28),
    plainKind<Sha256Context, sha256New, sha256Init, sha256Update, sha256Final, sha256Free>(64, 32),
    plainKind<Sha384Context, sha384New, sha384Init, sha384Update, sha384Final, sha384Free>(128, 48),
    plainKind<Sha512Context, sha512New, sha512Init, sha512Update, sha512Final, sha512Free>(128, 64),
    gost94Kind(),
    streebogKind<0>(),
    streebogKind<1>(),
};

void releaseHash(HmacContext* context) {
    if (context->hash != nullptr) {
        context->kind->release(context->hash);
        context->hash = nullptr;
    }
}

struct TargetShape {
    uint32_t target;
    uint8_t keyType;
    uint32_t bytes;  // 0: all that is given
};

constexpr TargetShape kTargets[] = {
    {0, kKeyGenericSecret, 0}, {1, kKeyGost28147, 32}, {2, kKeyMagma, 32},
    {3, kKeyKuznyechik, 32},   {9, kKeyAes128, 16},    {10, kKeyAes192, 24},
    {11, kKeyAes256, 32},      {12, kKeyDes3, 24},
};

}  // namespace

HmacContext* hmacNew() {
    return newRecord<HmacContext>(kHmacTag);
}

namespace {

Status hmacInitKind(HmacContext* context, const HmacHashKind* kind, const uint8_t* key,
                    size_t keyLength, SboxRows sbox) {
    context->kind = kind;
    context->sbox = sbox;
    context->blockLength = kind->blockLength;
    context->outputLength = kind->outputLength;
    context->hash = kind->create();
    if (context->hash == nullptr) {
        return kCoreNoMemory;
    }
    Status status = kind->init(context->hash, sbox);
    uint8_t hashedKey[64];
    if (status == kCoreOk && keyLength > kind->blockLength) {
        status = kind->update(context->hash, key, keyLength);
        if (status == kCoreOk) {
            status = kind->final(context->hash, hashedKey);
        }
        if (status == kCoreOk) {
            status = kind->init(context->hash, sbox);
        }
        key = hashedKey;
        keyLength = kind->outputLength;
    }
    if (status == kCoreOk) {
        std::memset(context->innerPad, 0x36, kind->blockLength);
        std::memset(context->outerPad, 0x5C, kind->blockLength);
        for (size_t i = 0; i < keyLength; ++i) {
            context->innerPad[i] ^= key[i];
            context->outerPad[i] ^= key[i];
        }
        status = kind->update(context->hash, context->innerPad, kind->blockLength);
    }
    fillBuffer(hashedKey, 0, sizeof hashedKey);
    if (status != kCoreOk) {
        releaseHash(context);
        return status;
    }
    context->ready = 1;
    return kCoreOk;
}

}  // namespace

Status hmacInit(HmacContext* context, uint32_t hashId, const uint8_t* key, size_t keyLength,
                SboxRows sbox) {
    if (context == nullptr || context->tag != kHmacTag) {
        return kCoreBadHandle;
    }
    context->ready = 0;
    if (context->kind != nullptr) {
        releaseHash(context);
    }
    if (hashId < kHmacMd2 || hashId > kHmacStreebog512) {
        return kCoreUnsupported;
    }
    return hmacInitKind(context, &kKinds[hashId - 1], key, keyLength, sbox);
}

Status hmacUpdate(HmacContext* context, const uint8_t* data, size_t length) {
    if (!isReady(context, kHmacTag)) {
        return kCoreBadHandle;
    }
    return context->kind->update(context->hash, data, length);
}

Status hmacFinal(HmacContext* context, uint8_t* output) {
    if (!isReady(context, kHmacTag)) {
        return kCoreBadHandle;
    }
    const HmacHashKind* kind = context->kind;
    uint8_t work[256];
    std::memcpy(work, context->outerPad, kind->blockLength);
    Status status = kind->final(context->hash, work + kind->blockLength);
    if (status == kCoreOk) {
        status = kind->init(context->hash, context->sbox);
    }
    if (status == kCoreOk) {
        status = kind->update(context->hash, work, kind->blockLength + kind->outputLength);
    }
    if (status == kCoreOk) {
        status = kind->final(context->hash, output);
    }
    fillBuffer(work, 0, sizeof work);
    context->ready = 0;
    return status;
}

Status hmacLength(const HmacContext* context, uint32_t* length) {
    if (context == nullptr || context->tag != kHmacTag || length == nullptr) {
        return kCoreBadHandle;
    }
    *length = context->outputLength;
    return kCoreOk;
}

void hmacFree(HmacContext* context) {
    if (context == nullptr || context->tag != kHmacTag) {
        return;
    }
    if (context->kind != nullptr) {
        releaseHash(context);
    }
    freeRecord(context, kHmacTag);
}

Status hashOfParts(uint32_t hashId, std::span<const uint8_t> first, std::span<const uint8_t> second,
                   uint8_t* output, uint32_t* lengthOut) {
    if (hashId < kHmacMd2 || hashId > kHmacStreebog512 || hashId == kHmacGost3411_94) {
        return kCoreUnsupported;
    }
    const HmacHashKind& kind = kKinds[hashId - 1];
    void* hash = kind.create();
    if (hash == nullptr) {
        return kCoreNoMemory;
    }
    Status status = kind.init(hash, nullptr);
    if (status == kCoreOk) {
        status = kind.update(hash, first.data(), first.size());
    }
    if (status == kCoreOk) {
        status = kind.update(hash, second.data(), second.size());
    }
    if (status == kCoreOk) {
        status = kind.final(hash, output);
    }
    if (status == kCoreOk && lengthOut != nullptr) {
        *lengthOut = kind.outputLength;
    }
    kind.release(hash);
    return status;
}

namespace {

Status hmacOneShotKind(const HmacHashKind* kind, SboxRows sbox, std::span<const uint8_t> data,
                       std::span<const uint8_t> key, uint8_t* output, uint32_t* lengthOut) {
    HmacContext* context = hmacNew();
    if (context == nullptr) {
        return kCoreNoMemory;
    }
    Status status = hmacInitKind(context, kind, key.data(), key.size(), sbox);
    if (status == kCoreOk) {
        status = hmacUpdate(context, data.data(), data.size());
    }
    if (status == kCoreOk) {
        status = hmacFinal(context, output);
    }
    if (status == kCoreOk && lengthOut != nullptr) {
        *lengthOut = context->outputLength;
    }
    hmacFree(context);
    return status;
}

Status hmacOneShot(uint32_t hashId, SboxRows sbox, std::span<const uint8_t> data,
                   std::span<const uint8_t> key, uint8_t* output, uint32_t* lengthOut) {
    if (hashId < kHmacMd2 || hashId > kHmacStreebog512) {
        return kCoreUnsupported;
    }
    return hmacOneShotKind(&kKinds[hashId - 1], sbox, data, key, output, lengthOut);
}

// PBKDF2 (RFC 8018, section 5.2) with HMAC over one hash kind.
Status pbkdf2Kind(const HmacHashKind* kind, SboxRows sbox, std::span<const uint8_t> password,
                  std::span<const uint8_t> salt, std::span<uint8_t> output, uint32_t iterations);

}  // namespace

Status hmacCompute(uint32_t hashId, std::span<const uint8_t> data, std::span<const uint8_t> key,
                   uint8_t* output, uint32_t* lengthOut) {
    return hmacOneShot(hashId, nullptr, data, key, output, lengthOut);
}

Status hmacGost3411_94(uint32_t sboxSet, const uint8_t* key, size_t keyLength, const uint8_t* data,
                       size_t dataLength, uint8_t* output) {
    const SboxRows rows = gost28147SboxSet(sboxSet);
    if (rows == nullptr) {
        return kCoreBadArgument;
    }
    return hmacOneShot(kHmacGost3411_94, rows, std::span(data, dataLength),
                       std::span(key, keyLength), output, nullptr);
}

Status pbkdf2(uint32_t hashId, std::span<const uint8_t> password, std::span<const uint8_t> salt,
              std::span<uint8_t> output, uint32_t iterations) {
    if (hashId < kHmacMd2 || hashId > kHmacStreebog512) {
        return kCoreUnsupported;
    }
    const SboxRows sbox = hashId == kHmacGost3411_94 ? gost28147SboxSet(7) : nullptr;
    return pbkdf2Kind(&kKinds[hashId - 1], sbox, password, salt, output, iterations);
}

Status pbkdf2Gost3411_94Standard(uint32_t sboxSet, std::span<const uint8_t> password,
                                 std::span<const uint8_t> salt, std::span<uint8_t> output,
                                 uint32_t iterations) {
    const SboxRows sbox = gost28147SboxSet(sboxSet);
    if (sbox == nullptr) {
        return kCoreBadArgument;
    }
    static const HmacHashKind kind = gost94StandardKind();
    return pbkdf2Kind(&kind, sbox, password, salt, output, iterations);
}

namespace {

Status pbkdf2Kind(const HmacHashKind* kind, SboxRows sbox, std::span<const uint8_t> password,
                  std::span<const uint8_t> salt, std::span<uint8_t> output, uint32_t iterations) {
    if (iterations == 0 || output.empty() || salt.empty() || salt.size() > 0xFFFFFFFBu ||
        output.size() > 0xFFFFFFFFu) {
        return kCoreBadArgument;
    }
    const auto saltLength = static_cast<uint32_t>(salt.size());
    const auto outputLength = static_cast<uint32_t>(output.size());
    const uint32_t hLength = kind->outputLength;
    const std::unique_ptr<uint8_t[]> owned = makeNothrowBuffer(size_t{saltLength} + 4);
    if (owned == nullptr) {
        return kCoreBadArgument;
    }
    uint8_t* block = owned.get();
    std::memcpy(block, salt.data(), saltLength);
    uint8_t t[64];
    uint8_t u[64];
    Status status = kCoreOk;
    uint32_t written = 0;
    for (uint32_t index = 1; status == kCoreOk && written < outputLength; ++index) {
        block[saltLength] = static_cast<uint8_t>(index >> 24);
        block[saltLength + 1] = static_cast<uint8_t>(index >> 16);
        block[saltLength + 2] = static_cast<uint8_t>(index >> 8);
        block[saltLength + 3] = static_cast<uint8_t>(index);
        status = hmacOneShotKind(kind, sbox, std::span(block, size_t{saltLength} + 4), password, u,
                                 nullptr);
        std::memcpy(t, u, hLength);
        for (uint32_t round = 1; status == kCoreOk && round < iterations; ++round) {
            status = hmacOneShotKind(kind, sbox, std::span(u, hLength), password, u, nullptr);
            for (uint32_t i = 0; i < hLength; ++i) {
                t[i] ^= u[i];
            }
        }
        if (status == kCoreOk) {
            const uint32_t take = std::min(outputLength - written, hLength);
            std::memcpy(output.data() + written, t, take);
            written += take;
        }
    }
    fillBuffer(t, 0, sizeof t);
    fillBuffer(u, 0, sizeof u);
    fillBuffer(block, 0, size_t{saltLength} + 4);
    return status;
}

}  // namespace

Status kdfTreeGost3411_2012_256(std::span<const uint8_t> key, uint32_t lengthBits,
                                uint32_t counterBytes, std::span<const uint8_t> seed,
                                uint8_t* output) {
    const size_t keyLength = key.size();
    static const Bytes kLabel = {0x26, 0xBD, 0xB8, 0x78};
    if (keyLength < 32 || keyLength > 64 || counterBytes < 1 || counterBytes > 4 ||
        lengthBits == 0 || lengthBits % 256 != 0) {
        return kCoreBadArgument;
    }
    Bytes keyCopy(key.begin(), key.end());
    Bytes derived = icrypto::kdfTreeGost3411_2012_256(
        keyCopy, kLabel, Bytes(seed.begin(), seed.end()), lengthBits / 8, counterBytes);
    std::memcpy(output, derived.data(), derived.size());
    fillBuffer(keyCopy.data(), 0, keyCopy.size());
    fillBuffer(derived.data(), 0, derived.size());
    return kCoreOk;
}

Status gost28147DiversifyKek(uint32_t sboxSet, const uint8_t* key, const uint8_t* ukm,
                             uint8_t* output) {
    const SboxRows rows = gost28147SboxSet(sboxSet);
    if (rows == nullptr) {
        return kCoreBadArgument;
    }
    icrypto::gost28147DiversifyKek(rows, key, ukm, output);
    return kCoreOk;
}

Result<CryptoHandle> cryptoKeyFromBytes(std::span<const uint8_t> bytes, uint32_t target) {
    const auto* shape = std::find_if(std::begin(kTargets), std::end(kTargets),
                                     [target](const TargetShape& s) { return s.target == target; });
    if (shape == std::end(kTargets)) {
        return kCoreUnsupported;
    }
    if (bytes.size() < shape->bytes) {
        return kCoreBadArgument;
    }
    const size_t take = shape->bytes == 0 ? bytes.size() : shape->bytes;
    return keyRegistry().add({shape->keyType, bytes.first(take)});
}

Result<CryptoHandle> cryptoKeyDerive(CryptoHandle keyHandle, const KeyDerivation& derivation) {
    const std::optional<KeyCopy> copied = keyRegistry().copy(keyHandle);
    if (!copied) {
        return kCoreUnknownKey;
    }
    const KeyCopy& source = *copied;
    const uint32_t mode = derivation.mode;
    const uint32_t sboxSet = derivation.sboxSet;
    const uint8_t* ukm = derivation.ukm.data();
    const auto ukmLength = static_cast<uint32_t>(derivation.ukm.size());
    if (mode > 8) {
        return kCoreBadArgument;
    }
    if (mode == 0) {
        return cryptoKeyFromBytes(source.bytes(), derivation.target);
    }
    const SboxRows rows = gost28147SboxSet(sboxSet);
    if ((mode == 1 || mode == 2 || mode == 8) && rows == nullptr) {
        return kCoreBadArgument;
    }
    if (mode >= 3 && mode <= 7 && (source.keyLength < 32 || source.keyLength > 64)) {
        return kCoreBadArgument;
    }
    uint8_t derived[32];
    Status status = kCoreOk;
    switch (mode) {
        case 1: {
            static constexpr uint8_t kZeroStart[32] = {};
            Gost3411_94Context* hash = gost3411_94New();
            status = hash == nullptr ? kCoreNoMemory : gost3411_94Init(hash, rows, kZeroStart);
            if (status == kCoreOk) {
                status = gost3411_94Update(hash, source.key.data(), source.keyLength);
            }
            if (status == kCoreOk) {
                status = gost3411_94Update(hash, ukm, ukmLength);
            }
            if (status == kCoreOk) {
                status = gost3411_94Final(hash, derived);
            }
            gost3411_94Free(hash);
            break;
        }
        case 2: {
            const std::unique_ptr<uint8_t[]> owned = makeNothrowBuffer(size_t{ukmLength} + 32);
            if (owned == nullptr) {
                return kCoreNoMemory;
            }
            uint8_t* chained = owned.get();
            status = hmacGost3411_94(sboxSet, source.key.data(), source.keyLength, ukm, ukmLength,
                                     chained);
            if (status == kCoreOk) {
                if (ukmLength != 0) {
                    std::memcpy(chained + 32, ukm, ukmLength);
                }
                status = hmacGost3411_94(sboxSet, source.key.data(), source.keyLength, chained,
                                         size_t{ukmLength} + 32, derived);
            }
            fillBuffer(chained, 0, size_t{ukmLength} + 32);
            break;
        }
        case 8:
            if (ukm == nullptr || ukmLength < 8) {
                return kCoreBadArgument;
            }
            status = gost28147DiversifyKek(sboxSet, source.key.data(), ukm, derived);
            break;
        default: {
            static constexpr uint32_t kCounterBytes[] = {1, 1, 2, 3, 4};
            status = kdfTreeGost3411_2012_256(std::span(source.key.data(), source.keyLength), 256,
                                              kCounterBytes[mode - 3], std::span(ukm, ukmLength),
                                              derived);
            break;
        }
    }
    Result<CryptoHandle> made = status;
    if (status == kCoreOk) {
        made = cryptoKeyFromBytes(derived, derivation.target);
    }
    fillBuffer(derived, 0, sizeof derived);
    return made;
}

}  // namespace kamvo
