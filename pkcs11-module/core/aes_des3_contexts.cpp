#include "pkcs11-module/core/aes_des3_contexts.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "pkcs11-module/core/core_record.h"
#include "pki/crypto/gost3413_modes.h"

namespace kamvo {

namespace {

namespace modes = icrypto::gost3413;

// The block cipher behind each record type.
struct Aes {
    using Context = AesContext;
    static constexpr size_t kBlock = icrypto::kAesBlockSize;
    static void encrypt(const Context* c, const uint8_t* in, uint8_t* out, size_t blocks) {
        icrypto::aesEncryptBlocks(c->keys, in, out, blocks);
    }
    static void decrypt(const Context* c, const uint8_t* in, uint8_t* out, size_t blocks) {
        icrypto::aesDecryptBlocks(c->keys, in, out, blocks);
    }
};

struct Des3 {
    using Context = Des3Context;
    static constexpr size_t kBlock = icrypto::kDes3BlockSize;
    // The schedule's order carries the direction.
    static void encrypt(const Context* c, const uint8_t* in, uint8_t* out, size_t blocks) {
        icrypto::des3CryptBlocks(c->keys, in, out, blocks);
    }
    static void decrypt(const Context* c, const uint8_t* in, uint8_t* out, size_t blocks) {
        icrypto::des3CryptBlocks(c->keys, in, out, blocks);
    }
};

template <typename Cipher>
auto forward(const typename Cipher::Context* c) {
    return [c](const uint8_t* in, uint8_t* out, size_t blocks) {
        Cipher::encrypt(c, in, out, blocks);
    };
}

template <typename Cipher>
auto backward(const typename Cipher::Context* c) {
    return [c](const uint8_t* in, uint8_t* out, size_t blocks) {
        Cipher::decrypt(c, in, out, blocks);
    };
}

template <typename Context>
bool validInit(const Context* context, uint32_t tag, const uint8_t* key, uint32_t direction) {
    return context != nullptr && context->tag == tag && key != nullptr && direction <= 1;
}

Status expandAes(AesContext* context, const uint8_t* key, size_t keyLength, bool inverse) {
    return icrypto::aesExpandKey(key, keyLength, inverse, context->keys) ? kCoreOk
                                                                         : kCoreWrongKeyType;
}

// Sets the register and the stream position after the keys are in place.
template <typename Context>
void start(Context* context, const uint8_t* iv, uint32_t direction, uint32_t segment) {
    if (iv != nullptr) {
        std::memcpy(context->iv, iv, sizeof context->iv);
    }
    context->direction = direction;
    context->cfbDecrypt = direction == 1 ? 1 : 0;
    context->segment = segment;
    context->position = segment;
    context->ready = 1;
}

template <typename Cipher>
Status blockProcess(typename Cipher::Context* context, uint32_t tag, bool chained,
                    const uint8_t* input, uint8_t* output, size_t length) {
    if (!isReady(context, tag)) {
        return kCoreBadHandle;
    }
    if (length % Cipher::kBlock != 0) {
        return kCoreBadDataLength;
    }
    if (length == 0) {
        return kCoreOk;
    }
    const size_t blocks = length / Cipher::kBlock;
    if (!chained) {
        if (context->direction == 0) {
            Cipher::encrypt(context, input, output, blocks);
        } else {
            Cipher::decrypt(context, input, output, blocks);
        }
    } else if constexpr (std::is_same_v<Cipher, Aes>) {
        // Whole messages at once: the AES instructions then chain without
        // a call per block, and decryption runs several blocks together.
        if (context->direction == 0) {
            icrypto::aesCbcEncrypt(context->keys, context->iv, input, output, blocks);
        } else {
            icrypto::aesCbcDecrypt(context->keys, context->iv, input, output, blocks);
        }
    } else if (context->direction == 0) {
        modes::cbcEncrypt<Cipher::kBlock>(forward<Cipher>(context), context->iv, Cipher::kBlock,
                                          input, output, length);
    } else {
        modes::cbcDecrypt<Cipher::kBlock>(backward<Cipher>(context), context->iv, Cipher::kBlock,
                                          input, output, length);
    }
    return kCoreOk;
}

enum class Stream { Cfb, Ofb, Ctr };

// AES CTR: what is left of a gamma block begun earlier, then the whole
// blocks in one call, then the tail, which starts a gamma block for the
// next call.
void aesCtrProcessWhole(AesContext* context, const uint8_t* input, uint8_t* output, size_t length) {
    constexpr size_t kBlock = icrypto::kAesBlockSize;
    const auto ctr = [context](const uint8_t* in, uint8_t* out, size_t bytes) {
        modes::ctr<kBlock, 1>(forward<Aes>(context), context->iv, context->gamma, context->position,
                              in, out, bytes);
    };
    const size_t head =
        context->position == kBlock ? 0 : std::min(length, kBlock - context->position);
    ctr(input, output, head);
    const size_t blocks = (length - head) / kBlock;
    icrypto::aesCtr(context->keys, context->iv, input + head, output + head, blocks);
    const size_t done = head + blocks * kBlock;
    ctr(input + done, output + done, length - done);
}

template <typename Cipher>
Status streamProcess(typename Cipher::Context* context, uint32_t tag, Stream stream,
                     const uint8_t* input, uint8_t* output, size_t length) {
    if (!isReady(context, tag)) {
        return kCoreBadHandle;
    }
    if (length == 0) {
        return kCoreOk;
    }
    switch (stream) {
        case Stream::Cfb:
            modes::cfb<Cipher::kBlock>(forward<Cipher>(context), context->cfbDecrypt == 1,
                                       context->iv, Cipher::kBlock, context->segment,
                                       context->gamma, context->position, input, output, length);
            break;
        case Stream::Ofb:
            modes::ofb<Cipher::kBlock>(forward<Cipher>(context), context->iv, Cipher::kBlock,
                                       context->gamma, context->position, input, output, length);
            break;
        case Stream::Ctr:
            if constexpr (std::is_same_v<Cipher, Aes>) {
                aesCtrProcessWhole(context, input, output, length);
                break;
            }
            modes::ctr<Cipher::kBlock, 1>(forward<Cipher>(context), context->iv, context->gamma,
                                          context->position, input, output, length);
            break;
    }
    return kCoreOk;
}

}  // namespace

#define KAMVO_CLASSIC_COMMON(prefix, Context, Cipher, kind, tag, chained)                 \
    Context* prefix##kind##New() {                                                        \
        return newRecord<Context>(tag);                                                   \
    }                                                                                     \
    Status prefix##kind##Process(Context* context, const uint8_t* input, uint8_t* output, \
                                 size_t length) {                                         \
        return blockProcess<Cipher>(context, tag, chained, input, output, length);        \
    }                                                                                     \
    void prefix##kind##Free(Context* context) {                                           \
        freeRecord(context, tag);                                                         \
    }

#define KAMVO_CLASSIC_STREAM(prefix, Context, Cipher, kind, tag)                          \
    Context* prefix##kind##New() {                                                        \
        return newRecord<Context>(tag);                                                   \
    }                                                                                     \
    Status prefix##kind##Process(Context* context, const uint8_t* input, uint8_t* output, \
                                 size_t length) {                                         \
        return streamProcess<Cipher>(context, tag, Stream::kind, input, output, length);  \
    }                                                                                     \
    void prefix##kind##Free(Context* context) {                                           \
        freeRecord(context, tag);                                                         \
    }

KAMVO_CLASSIC_COMMON(aes, AesContext, Aes, Ecb, kAesEcbTag, false)
KAMVO_CLASSIC_COMMON(aes, AesContext, Aes, Cbc, kAesCbcTag, true)
KAMVO_CLASSIC_STREAM(aes, AesContext, Aes, Cfb, kAesCfbTag)
KAMVO_CLASSIC_STREAM(aes, AesContext, Aes, Ofb, kAesOfbTag)
KAMVO_CLASSIC_STREAM(aes, AesContext, Aes, Ctr, kAesCtrTag)
KAMVO_CLASSIC_COMMON(des3, Des3Context, Des3, Ecb, kDes3EcbTag, false)
KAMVO_CLASSIC_COMMON(des3, Des3Context, Des3, Cbc, kDes3CbcTag, true)
KAMVO_CLASSIC_STREAM(des3, Des3Context, Des3, Cfb, kDes3CfbTag)
KAMVO_CLASSIC_STREAM(des3, Des3Context, Des3, Ofb, kDes3OfbTag)
KAMVO_CLASSIC_STREAM(des3, Des3Context, Des3, Ctr, kDes3CtrTag)
#undef KAMVO_CLASSIC_COMMON
#undef KAMVO_CLASSIC_STREAM

Status aesEcbInit(AesContext* context, const uint8_t* key, size_t keyLength, uint32_t direction) {
    if (!validInit(context, kAesEcbTag, key, direction)) {
        return kCoreBadHandle;
    }
    if (const Status status = expandAes(context, key, keyLength, direction == 1);
        status != kCoreOk) {
        return status;
    }
    start(context, nullptr, direction, icrypto::kAesBlockSize);
    return kCoreOk;
}

Status aesCbcInit(AesContext* context, const uint8_t* iv, const uint8_t* key, size_t keyLength,
                  uint32_t direction) {
    if (!validInit(context, kAesCbcTag, key, direction) || iv == nullptr) {
        return kCoreBadHandle;
    }
    if (const Status status = expandAes(context, key, keyLength, direction == 1);
        status != kCoreOk) {
        return status;
    }
    start(context, iv, direction, icrypto::kAesBlockSize);
    return kCoreOk;
}

Status aesCfbInit(AesContext* context, const uint8_t* iv, const uint8_t* key, size_t keyLength,
                  uint32_t direction, uint32_t segment) {
    if (!validInit(context, kAesCfbTag, key, direction) || iv == nullptr) {
        return kCoreBadHandle;
    }
    if (segment != kAesCfbFullBlock && segment != kAesCfb64) {
        return kCoreBadArgument;
    }
    if (const Status status = expandAes(context, key, keyLength, false); status != kCoreOk) {
        return status;
    }
    start(context, iv, direction, segment);
    return kCoreOk;
}

Status aesOfbInit(AesContext* context, const uint8_t* iv, const uint8_t* key, size_t keyLength) {
    if (!validInit(context, kAesOfbTag, key, 0) || iv == nullptr) {
        return kCoreBadHandle;
    }
    if (const Status status = expandAes(context, key, keyLength, false); status != kCoreOk) {
        return status;
    }
    start(context, iv, 0, icrypto::kAesBlockSize);
    return kCoreOk;
}

Status aesCtrInit(AesContext* context, const uint8_t* iv, const uint8_t* key, size_t keyLength) {
    if (!validInit(context, kAesCtrTag, key, 0) || iv == nullptr) {
        return kCoreBadHandle;
    }
    if (const Status status = expandAes(context, key, keyLength, false); status != kCoreOk) {
        return status;
    }
    start(context, iv, 0, icrypto::kAesBlockSize);
    return kCoreOk;
}

Status des3EcbInit(Des3Context* context, const uint8_t* key, uint32_t direction) {
    if (!validInit(context, kDes3EcbTag, key, direction)) {
        return kCoreBadHandle;
    }
    icrypto::des3Schedule(key, direction == 1, context->keys);
    start(context, nullptr, direction, icrypto::kDes3BlockSize);
    return kCoreOk;
}

Status des3CbcInit(Des3Context* context, const uint8_t* iv, const uint8_t* key,
                   uint32_t direction) {
    if (!validInit(context, kDes3CbcTag, key, direction) || iv == nullptr) {
        return kCoreBadHandle;
    }
    icrypto::des3Schedule(key, direction == 1, context->keys);
    start(context, iv, direction, icrypto::kDes3BlockSize);
    return kCoreOk;
}

Status des3CfbInit(Des3Context* context, const uint8_t* iv, const uint8_t* key,
                   uint32_t direction) {
    if (!validInit(context, kDes3CfbTag, key, direction) || iv == nullptr) {
        return kCoreBadHandle;
    }
    icrypto::des3Schedule(key, false, context->keys);
    start(context, iv, direction, icrypto::kDes3BlockSize);
    return kCoreOk;
}

Status des3OfbInit(Des3Context* context, const uint8_t* iv, const uint8_t* key) {
    if (!validInit(context, kDes3OfbTag, key, 0) || iv == nullptr) {
        return kCoreBadHandle;
    }
    icrypto::des3Schedule(key, false, context->keys);
    start(context, iv, 0, icrypto::kDes3BlockSize);
    return kCoreOk;
}

Status des3CtrInit(Des3Context* context, const uint8_t* iv, const uint8_t* key) {
    if (!validInit(context, kDes3CtrTag, key, 0) || iv == nullptr) {
        return kCoreBadHandle;
    }
    icrypto::des3Schedule(key, false, context->keys);
    start(context, iv, 0, icrypto::kDes3BlockSize);
    return kCoreOk;
}

}  // namespace kamvo
