#include "pkcs11-module/core/gost28147_contexts.h"

#include <cstring>

#include "pkcs11-module/core/core_record.h"
#include "pki/crypto/buffer_overlap.h"
#include "pki/crypto/gost28147_keywrap.h"
#include "pki/crypto/gost28147_rounds.h"
#include "pki/crypto/icrypto_errors.h"

namespace kamvo {

namespace {

// A substitution record on the stack for the shared init functions.
class ExpandedSbox {
public:
    explicit ExpandedSbox(SboxRows rows) {
        record_.tag = icrypto::kSboxRecordTag;
        icrypto::sboxInitRows(&record_, rows);
    }
    ~ExpandedSbox() { fillBuffer(&record_, 0, sizeof record_); }
    ExpandedSbox(const ExpandedSbox&) = delete;
    ExpandedSbox& operator=(const ExpandedSbox&) = delete;

    const icrypto::SboxRecord* record() const { return &record_; }

private:
    icrypto::SboxRecord record_{};
};

Status fromShared(int code) {
    switch (code) {
        case icrypto::kOk:
            return kCoreOk;
        case icrypto::kBuffersOverlap:
            return kCoreBuffersOverlap;
        default:
            return kCoreBadHandle;
    }
}

}  // namespace

void gost28147ExpandSbox(SboxRows sbox, icrypto::Gost28147Tables& tables) {
    icrypto::gost28147ExpandSbox(sbox, tables);
}

Gost28147EcbContext* gost28147EcbNew() {
    return newRecord<Gost28147EcbContext>(kGost28147EcbTag);
}

Status gost28147EcbInit(Gost28147EcbContext* context, SboxRows sbox, uint32_t direction,
                        const uint8_t* key) {
    if (context == nullptr || context->tag != kGost28147EcbTag || sbox == nullptr ||
        key == nullptr) {
        return kCoreBadHandle;
    }
    uint32_t words[8];
    icrypto::detail::loadKey(key, words);
    if (direction == 0) {
        icrypto::detail::expandEncryptionKeys(words, context->roundKeys);
    } else {
        icrypto::detail::expandDecryptionKeys(words, context->roundKeys);
    }
    fillBuffer(words, 0, sizeof words);
    icrypto::gost28147ExpandSbox(sbox, context->tables);
    context->ready = 1;
    return kCoreOk;
}

Status gost28147EcbProcess(Gost28147EcbContext* context, const uint8_t* input, uint8_t* output,
                           size_t length) {
    if (!isReady(context, kGost28147EcbTag)) {
        return kCoreBadHandle;
    }
    if (icrypto::buffersPartlyOverlap(input, output, length)) {
        return kCoreBuffersOverlap;
    }
    if (length % icrypto::kGost28147BlockSize != 0) {
        return kCoreBadDataLength;
    }
    icrypto::gost28147CryptBlocks(context->tables, context->roundKeys, input, output,
                                  length / icrypto::kGost28147BlockSize);
    return kCoreOk;
}

void gost28147EcbFree(Gost28147EcbContext* context) {
    freeRecord(context, kGost28147EcbTag);
}

Gost28147CntContext* gost28147CntNew() {
    auto* context = newRecord<Gost28147CntContext>(kGost28147CntTag);
    if (context != nullptr) {
        context->stream.tag = icrypto::kCtrRecordTag;
    }
    return context;
}

Status gost28147CntInit(Gost28147CntContext* context, SboxRows sbox, const uint8_t* iv,
                        const uint8_t* key, uint32_t meshing) {
    if (context == nullptr || context->tag != kGost28147CntTag || sbox == nullptr ||
        iv == nullptr || key == nullptr) {
        return kCoreBadHandle;
    }
    const ExpandedSbox tables(sbox);
    if (icrypto::ctrInit(&context->stream, tables.record(), iv, key) != icrypto::kOk) {
        return kCoreBadHandle;
    }
    icrypto::ctrSetMeshing(&context->stream, meshing != 0);
    context->ready = 1;
    return kCoreOk;
}

Status gost28147CntProcess(Gost28147CntContext* context, const uint8_t* input, uint8_t* output,
                           size_t length) {
    if (!isReady(context, kGost28147CntTag)) {
        return kCoreBadHandle;
    }
    return fromShared(icrypto::ctrCrypt(&context->stream, input, output, length));
}

void gost28147CntFree(Gost28147CntContext* context) {
    freeRecord(context, kGost28147CntTag);
}

Gost28147CfbContext* gost28147CfbNew() {
    auto* context = newRecord<Gost28147CfbContext>(kGost28147CfbTag);
    if (context != nullptr) {
        context->stream.tag = icrypto::kCfbRecordTag;
    }
    return context;
}

Status gost28147CfbInit(Gost28147CfbContext* context, SboxRows sbox, uint32_t direction,
                        const uint8_t* iv, const uint8_t* key, uint32_t meshing) {
    if (context == nullptr || context->tag != kGost28147CfbTag || sbox == nullptr ||
        iv == nullptr || key == nullptr) {
        return kCoreBadHandle;
    }
    const ExpandedSbox tables(sbox);
    if (icrypto::cfbInit(&context->stream, tables.record(), iv, key, direction != 0,
                         meshing != 0) != icrypto::kOk) {
        return kCoreBadHandle;
    }
    context->ready = 1;
    return kCoreOk;
}

Status gost28147CfbProcess(Gost28147CfbContext* context, const uint8_t* input, uint8_t* output,
                           size_t length) {
    if (!isReady(context, kGost28147CfbTag)) {
        return kCoreBadHandle;
    }
    return fromShared(icrypto::cfbCrypt(&context->stream, input, output, length));
}

void gost28147CfbFree(Gost28147CfbContext* context) {
    freeRecord(context, kGost28147CfbTag);
}

Gost28147MacContext* gost28147MacNew() {
    auto* context = newRecord<Gost28147MacContext>(kGost28147MacTag);
    if (context != nullptr) {
        context->mac.tag = icrypto::kMacRecordTag;
    }
    return context;
}

Status gost28147MacInit(Gost28147MacContext* context, SboxRows sbox, const uint8_t* key,
                        uint32_t meshing) {
    if (context == nullptr || context->tag != kGost28147MacTag || sbox == nullptr ||
        key == nullptr) {
        return kCoreBadHandle;
    }
    const ExpandedSbox tables(sbox);
    if (icrypto::macInit(&context->mac, tables.record(), key) != icrypto::kOk) {
        return kCoreBadHandle;
    }
    icrypto::macSetMeshing(&context->mac, meshing != 0);
    context->ready = 1;
    return kCoreOk;
}

Status gost28147MacUpdate(Gost28147MacContext* context, const uint8_t* data, size_t length) {
    if (!isReady(context, kGost28147MacTag)) {
        return kCoreBadHandle;
    }
    return fromShared(icrypto::macUpdate(&context->mac, data, length));
}

Status gost28147MacFinal(Gost28147MacContext* context, uint8_t* mac) {
    if (!isReady(context, kGost28147MacTag) || mac == nullptr) {
        return kCoreBadHandle;
    }
    return fromShared(icrypto::macFinal(&context->mac, mac));
}

void gost28147MacFree(Gost28147MacContext* context) {
    freeRecord(context, kGost28147MacTag);
}

Status gost28147KeyWrap(SboxRows sbox, const uint8_t* kek, const uint8_t* key, const uint8_t* ukm,
                        uint8_t* wrapped) {
    if (sbox == nullptr || kek == nullptr || key == nullptr || ukm == nullptr) {
        return kCoreBadHandle;
    }
    uint8_t record[kGost28147WrappedSize];
    std::memcpy(record, ukm, 8);
    icrypto::gost28147WrapKey(sbox, kek, key, ukm, record + 8, record + 40);
    std::memcpy(wrapped, record, sizeof record);
    fillBuffer(record, 0, sizeof record);
    return kCoreOk;
}

Status gost28147KeyUnwrap(SboxRows sbox, const uint8_t* kek, const uint8_t* wrapped, uint8_t* key) {
    if (sbox == nullptr || kek == nullptr || wrapped == nullptr) {
        return kCoreBadHandle;
    }
    return icrypto::gost28147UnwrapKey(sbox, kek, wrapped, wrapped + 8, wrapped + 40, key)
               ? kCoreOk
               : kCoreUnwrapMacMismatch;
}

}  // namespace kamvo
