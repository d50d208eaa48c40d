#include "pkcs11-module/core/gost3413_contexts.h"

#include <new>
#include <span>

#include "pkcs11-module/core/core_record.h"
#include "pki/crypto/buffer_overlap.h"
#include "pki/crypto/magma.h"

namespace kamvo {

void KuznyechikCipher::expand(const uint8_t* key, bool decrypt, Keys& keys) {
    icrypto::kuznyechikExpandKey(key, keys);
    if (decrypt) {
        Keys forward = keys;
        icrypto::kuznyechikDecryptionKeys(forward, keys);
        fillBuffer(&forward, 0, sizeof forward);
    }
}

void KuznyechikCipher::encrypt(const Keys& keys, const uint8_t* in, uint8_t* out, size_t blocks) {
    icrypto::kuznyechikEncryptBlocks(keys, in, out, blocks);
}

void KuznyechikCipher::decrypt(const Keys& keys, const uint8_t* in, uint8_t* out, size_t blocks) {
    icrypto::kuznyechikDecryptBlocks(keys, in, out, blocks);
}

void MagmaCipher::expand(const uint8_t* key, bool decrypt, Keys& keys) {
    icrypto::magmaSchedule(key, decrypt, keys.roundKeys);
}

// The schedule's order carries the direction.
void MagmaCipher::encrypt(const Keys& keys, const uint8_t* in, uint8_t* out, size_t blocks) {
    icrypto::magmaCryptBlocks(keys.roundKeys, in, out, blocks);
}

void MagmaCipher::decrypt(const Keys& keys, const uint8_t* in, uint8_t* out, size_t blocks) {
    icrypto::magmaCryptBlocks(keys.roundKeys, in, out, blocks);
}

template <typename Cipher>
BlockModeContext<Cipher>::~BlockModeContext() {
    if (reg != nullptr) {
        fillBuffer(reg.get(), 0, regLength);
    }
}

namespace {

template <typename Cipher>
using Context = BlockModeContext<Cipher>;

template <typename Cipher>
auto encryptor(const Context<Cipher>* context) {
    return Cipher::encryptor(context->keys);
}

template <typename Cipher>
auto decryptor(const Context<Cipher>* context) {
    return Cipher::decryptor(context->keys);
}

template <typename Cipher>
Context<Cipher>* newContext(uint32_t tag) {
    auto* context = newRecord<Context<Cipher>>(tag);
    if (context != nullptr) {
        context->position = Cipher::kBlock;
    }
    return context;
}

// Replaces the register with a copy of the IV.
template <typename Cipher>
Status loadRegister(Context<Cipher>* context, const uint8_t* iv, size_t ivLength) {
    std::unique_ptr<uint8_t[]> reg = makeNothrowBuffer(ivLength);
    if (reg == nullptr) {
        return kCoreNoMemory;
    }
    std::memcpy(reg.get(), iv, ivLength);
    if (context->reg != nullptr) {
        fillBuffer(context->reg.get(), 0, context->regLength);
    }
    context->reg = std::move(reg);
    context->regLength = static_cast<uint32_t>(ivLength);
    return kCoreOk;
}

template <typename Cipher>
Status ecbInit(Context<Cipher>* context, uint32_t tag, uint32_t direction, const uint8_t* key) {
    if (context == nullptr || context->tag != tag || key == nullptr) {
        return kCoreBadHandle;
    }
    context->direction = direction == 0 ? 0 : 1;
    Cipher::expand(key, context->direction == 1, context->keys);
    context->ready = 1;
    return kCoreOk;
}

// CBC keeps its direction; CFB and OFB run the forward cipher.
template <typename Cipher>
Status registerInit(Context<Cipher>* context, uint32_t tag, uint32_t direction,
                    std::span<const uint8_t> ivBytes, const uint8_t* key, bool wholeBlocks) {
    constexpr size_t n = Cipher::kBlock;
    const uint8_t* iv = ivBytes.data();
    const size_t ivLength = ivBytes.size();
    if (context == nullptr || context->tag != tag || key == nullptr || iv == nullptr ||
        ivLength < n || (wholeBlocks && ivLength % n != 0)) {
        return kCoreBadHandle;
    }
    if (const Status status = loadRegister(context, iv, ivLength); status != kCoreOk) {
        return status;
    }
    context->direction = direction == 0 ? 0 : 1;
    Cipher::expand(key, false, context->keys);
    context->position = n;
    context->ready = 1;
    return kCoreOk;
}

template <typename Cipher>
Status checkProcess(const Context<Cipher>* context, uint32_t tag, const uint8_t* input,
                    uint8_t* output, size_t length) {
    if (!isReady(context, tag) || input == nullptr || output == nullptr) {
        return kCoreBadHandle;
    }
    if (icrypto::buffersPartlyOverlap(input, output, length)) {
        return kCoreBuffersOverlap;
    }
    return kCoreOk;
}

template <typename Cipher>
Status ecbProcess(Context<Cipher>* context, uint32_t tag, const uint8_t* input, uint8_t* output,
                  size_t length) {
    if (const Status status = checkProcess(context, tag, input, output, length);
        status != kCoreOk) {
        return status;
    }
    if (length % Cipher::kBlock != 0 || (length == 0 && !Cipher::kEcbTakesEmpty)) {
        return kCoreBadDataLength;
    }
    if (context->direction == 0) {
        Cipher::encrypt(context->keys, input, output, length / Cipher::kBlock);
    } else {
        Cipher::decrypt(context->keys, input, output, length / Cipher::kBlock);
    }
    return kCoreOk;
}

template <typename Cipher>
Status cbcProcess(Context<Cipher>* context, uint32_t tag, const uint8_t* input, uint8_t* output,
                  size_t length) {
    if (const Status status = checkProcess(context, tag, input, output, length);
        status != kCoreOk) {
        return status;
    }
    if (length == 0 || length % Cipher::kBlock != 0) {
        return kCoreBadDataLength;
    }
    if (context->direction == 0) {
        icrypto::gost3413::cbcEncrypt<Cipher::kBlock>(encryptor(context), context->reg.get(),
                                                      context->regLength, input, output, length);
    } else {
        icrypto::gost3413::cbcDecrypt<Cipher::kBlock>(decryptor(context), context->reg.get(),
                                                      context->regLength, input, output, length);
    }
    return kCoreOk;
}

template <typename Cipher>
Status streamCheck(Context<Cipher>* context, uint32_t tag, const uint8_t* input, uint8_t* output,
                   size_t length) {
    const Status status = checkProcess(context, tag, input, output, length);
    if (status != kCoreOk) {
        return status;
    }
    return length == 0 ? kCoreBadHandle : kCoreOk;
}

template <typename Cipher>
Status cfbProcess(Context<Cipher>* context, uint32_t tag, const uint8_t* input, uint8_t* output,
                  size_t length) {
    if (const Status status = streamCheck(context, tag, input, output, length); status != kCoreOk) {
        return status;
    }
    icrypto::gost3413::cfb<Cipher::kBlock>(
        encryptor(context), context->direction == 1, context->reg.get(), context->regLength,
        Cipher::kBlock, context->gamma, context->position, input, output, length);
    return kCoreOk;
}

template <typename Cipher>
Status ofbProcess(Context<Cipher>* context, uint32_t tag, const uint8_t* input, uint8_t* output,
                  size_t length) {
    if (const Status status = streamCheck(context, tag, input, output, length); status != kCoreOk) {
        return status;
    }
    icrypto::gost3413::ofb<Cipher::kBlock>(encryptor(context), context->reg.get(),
                                           context->regLength, context->gamma, context->position,
                                           input, output, length);
    return kCoreOk;
}

template <typename Cipher>
Status ctrInit(Context<Cipher>* context, uint32_t tag, const uint8_t* iv, const uint8_t* key) {
    if (context == nullptr || context->tag != tag || key == nullptr || iv == nullptr) {
        return kCoreBadHandle;
    }
    Cipher::expand(key, false, context->keys);
    std::memset(context->counter, 0, sizeof context->counter);
    std::memcpy(context->counter, iv, Cipher::kBlock / 2);
    context->position = Cipher::kBlock * Cipher::kBatch;
    context->ready = 1;
    return kCoreOk;
}

template <typename Cipher>
Status ctrProcess(Context<Cipher>* context, uint32_t tag, const uint8_t* input, uint8_t* output,
                  size_t length) {
    if (const Status status = streamCheck(context, tag, input, output, length); status != kCoreOk) {
        return status;
    }
    icrypto::gost3413::ctr<Cipher::kBlock, Cipher::kBatch>(encryptor(context), context->counter,
                                                           context->gamma, context->position, input,
                                                           output, length);
    return kCoreOk;
}

template <typename Cipher>
Status macInit(BlockMacContext<Cipher>* context, uint32_t tag, const uint8_t* key) {
    if (context == nullptr || context->tag != tag || key == nullptr) {
        return kCoreBadHandle;
    }
    Cipher::expand(key, false, context->keys);
    icrypto::gost3413::macInit<Cipher::kBlock>(Cipher::encryptor(context->keys),
                                               Cipher::kMacConstant, context->mac);
    context->ready = 1;
    return kCoreOk;
}

template <typename Cipher>
Status macUpdate(BlockMacContext<Cipher>* context, uint32_t tag, const uint8_t* data,
                 size_t length) {
    if (!isReady(context, tag) || (data == nullptr && length > 0)) {
        return kCoreBadHandle;
    }
    icrypto::gost3413::macUpdate<Cipher::kBlock>(Cipher::encryptor(context->keys), context->mac,
                                                 data, length);
    return kCoreOk;
}

template <typename Cipher>
Status macFinal(BlockMacContext<Cipher>* context, uint32_t tag, uint8_t* mac) {
    if (!isReady(context, tag) || mac == nullptr) {
        return kCoreBadHandle;
    }
    uint8_t block[Cipher::kBlock];
    icrypto::gost3413::macFinal<Cipher::kBlock>(Cipher::encryptor(context->keys), context->mac,
                                                block);
    std::memcpy(mac, block, Cipher::kMacSize);
    fillBuffer(block, 0, sizeof block);
    return kCoreOk;
}

}  // namespace

template struct BlockModeContext<KuznyechikCipher>;
template struct BlockModeContext<MagmaCipher>;

#define KAMVO_BLOCK_MODE_IMPL(prefix, Cipher, Tag)                                                \
    Context<Cipher>* prefix##EcbNew() {                                                           \
        return newContext<Cipher>(k##Tag##EcbTag);                                                \
    }                                                                                             \
    Status prefix##EcbInit(Context<Cipher>* context, uint32_t direction, const uint8_t* key) {    \
        return ecbInit(context, k##Tag##EcbTag, direction, key);                                  \
    }                                                                                             \
    Status prefix##EcbProcess(Context<Cipher>* context, const uint8_t* input, uint8_t* output,    \
                              size_t length) {                                                    \
        return ecbProcess(context, k##Tag##EcbTag, input, output, length);                        \
    }                                                                                             \
    void prefix##EcbFree(Context<Cipher>* context) {                                              \
        freeRecord(context, k##Tag##EcbTag);                                                      \
    }                                                                                             \
    Context<Cipher>* prefix##CbcNew() {                                                           \
        return newContext<Cipher>(k##Tag##CbcTag);                                                \
    }                                                                                             \
    Status prefix##CbcInit(Context<Cipher>* context, uint32_t direction, const uint8_t* iv,       \
                           size_t ivLength, const uint8_t* key) {                                 \
        const Status status =                                                                     \
            registerInit(context, k##Tag##CbcTag, direction, std::span(iv, ivLength), key, true); \
        if (status == kCoreOk && context->direction == 1) {                                       \
            Cipher::expand(key, true, context->keys);                                             \
        }                                                                                         \
        return status;                                                                            \
    }                                                                                             \
    Status prefix##CbcProcess(Context<Cipher>* context, const uint8_t* input, uint8_t* output,    \
                              size_t length) {                                                    \
        return cbcProcess(context, k##Tag##CbcTag, input, output, length);                        \
    }                                                                                             \
    void prefix##CbcFree(Context<Cipher>* context) {                                              \
        freeRecord(context, k##Tag##CbcTag);                                                      \
    }                                                                                             \
    Context<Cipher>* prefix##CfbNew() {                                                           \
        return newContext<Cipher>(k##Tag##CfbTag);                                                \
    }                                                                                             \
    Status prefix##CfbInit(Context<Cipher>* context, uint32_t direction, const uint8_t* iv,       \
                           size_t ivLength, const uint8_t* key) {                                 \
        return registerInit(context, k##Tag##CfbTag, direction, std::span(iv, ivLength), key,     \
                            false);                                                               \
    }                                                                                             \
    Status prefix##CfbProcess(Context<Cipher>* context, const uint8_t* input, uint8_t* output,    \
                              size_t length) {                                                    \
        return cfbProcess(context, k##Tag##CfbTag, input, output, length);                        \
    }                                                                                             \
    void prefix##CfbFree(Context<Cipher>* context) {                                              \
        freeRecord(context, k##Tag##CfbTag);                                                      \
    }                                                                                             \
    Context<Cipher>* prefix##OfbNew() {                                                           \
        return newContext<Cipher>(k##Tag##OfbTag);                                                \
    }                                                                                             \
    Status prefix##OfbInit(Context<Cipher>* context, const uint8_t* iv, size_t ivLength,          \
                           const uint8_t* key) {                                                  \
        return registerInit(context, k##Tag##OfbTag, 0, std::span(iv, ivLength), key, true);      \
    }                                                                                             \
    Status prefix##OfbProcess(Context<Cipher>* context, const uint8_t* input, uint8_t* output,    \
                              size_t length) {                                                    \
        return ofbProcess(context, k##Tag##OfbTag, input, output, length);                        \
    }                                                                                             \
    void prefix##OfbFree(Context<Cipher>* context) {                                              \
        freeRecord(context, k##Tag##OfbTag);                                                      \
    }                                                                                             \
    Context<Cipher>* prefix##CtrNew() {                                                           \
        return newContext<Cipher>(k##Tag##CtrTag);                                                \
    }                                                                                             \
    Status prefix##CtrInit(Context<Cipher>* context, const uint8_t* iv, const uint8_t* key) {     \
        return ctrInit(context, k##Tag##CtrTag, iv, key);                                         \
    }                                                                                             \
    Status prefix##CtrProcess(Context<Cipher>* context, const uint8_t* input, uint8_t* output,    \
                              size_t length) {                                                    \
        return ctrProcess(context, k##Tag##CtrTag, input, output, length);                        \
    }                                                                                             \
    void prefix##CtrFree(Context<Cipher>* context) {                                              \
        freeRecord(context, k##Tag##CtrTag);                                                      \
    }                                                                                             \
    BlockMacContext<Cipher>* prefix##MacNew() {                                                   \
        return newRecord<BlockMacContext<Cipher>>(k##Tag##MacTag);                                \
    }                                                                                             \
    Status prefix##MacInit(BlockMacContext<Cipher>* context, const uint8_t* key) {                \
        return macInit(context, k##Tag##MacTag, key);                                             \
    }                                                                                             \
    Status prefix##MacUpdate(BlockMacContext<Cipher>* context, const uint8_t* data,               \
                             size_t length) {                                                     \
        return macUpdate(context, k##Tag##MacTag, data, length);                                  \
    }                                                                                             \
    Status prefix##MacFinal(BlockMacContext<Cipher>* context, uint8_t* mac) {                     \
        return macFinal(context, k##Tag##MacTag, mac);                                            \
    }                                                                                             \
    void prefix##MacFree(BlockMacContext<Cipher>* context) {                                      \
        freeRecord(context, k##Tag##MacTag);                                                      \
    }

KAMVO_BLOCK_MODE_IMPL(kuznyechik, KuznyechikCipher, Kuznyechik)
KAMVO_BLOCK_MODE_IMPL(magma, MagmaCipher, Magma)
#undef KAMVO_BLOCK_MODE_IMPL

}  // namespace kamvo
