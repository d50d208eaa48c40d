/*
 * Offers each hash as a set of plain functions over a tagged record: New makes it, Init starts a
 * message, Update and Final run it, Free gives it back. Init accepts a record by its tag alone and
 * marks it ready; Update and Final go through isReady first, so they are refused until an Init has
 * succeeded. A record of the wrong kind is answered with kCoreBadHandle before its hash state is
 * touched. The SHA-1 and SHA-2 functions share three templates, while the others call pki/crypto's
 * functions on the state inside the record.
 */
#include "pkcs11-module/core/hash_contexts.h"

#include <cstring>
#include <exception>

#include "pkcs11-module/core/core_record.h"
#include "pki/crypto/icrypto_errors.h"

namespace kamvo {

namespace {

// The tag is passed in because the template serves all five SHA records; the comparison keeps,
// say, a SHA-256 record from being started as SHA-512.
template <typename Context, typename Engine>
Status shaInit(Context* context, uint32_t tag) {
    if (context == nullptr || context->tag != tag) {
        return kCoreBadHandle;
    }
    // Init may be called again at any time: it drops an unfinished message and starts over.
    context->engine.init();
    context->ready = 1;
    return kCoreOk;
}

// Context is deduced from the pointer, so the wrapper's own record type decides which engine runs.
template <typename Context>
Status shaUpdate(Context* context, uint32_t tag, const uint8_t* data, size_t length) {
    if (!isReady(context, tag)) {
        return kCoreBadHandle;
    }
    context->engine.update(data, length);
    return kCoreOk;
}

// Leaves the engine started for the next message whether or not the digest came out, and ready
// stays set, so another Update may follow without Init.
template <typename Context>
Status shaFinal(Context* context, uint32_t tag, uint8_t* digest) {
    if (!isReady(context, tag)) {
        return kCoreBadHandle;
    }
    try {
        // The engine returns its digest in an allocated buffer, which can throw. The copy comes
        // after that, so on failure the caller's digest is left as it was.
        const Bytes value = context->engine.final();
        // The length copied is the engine's own, from 20 bytes for SHA-1 to 64 for SHA-512; the
        // caller's buffer must have that room.
        std::memcpy(digest, value.data(), value.size());
    } catch (const std::exception&) {
        // The unfinished message is given up here too, so a caller who gets kCoreNoMemory has to
        // feed the whole message again.
        context->engine.init();
        return kCoreNoMemory;
    }
    context->engine.init();
    return kCoreOk;
}

}  // namespace

Gost3411_94Context* gost3411_94New() {
    auto* context = newRecord<Gost3411_94Context>(kGost3411_94Tag);
    if (context != nullptr) {
        // The hash record inside has a tag of its own, apart from the outer one. gost3411_94Init
        // does not write it, so it has to be set here.
        context->hash.tag = icrypto::kHashRecordTag;
    }
    return context;
}

// Both the S-box rows and the start vector are required. A null for either gives kCoreBadHandle,
// the same answer as for a wrong record, so the caller can't tell the two apart by the status.
Status gost3411_94Init(Gost3411_94Context* context, const uint8_t (*sbox)[16],
                       const uint8_t* startVector) {
    if (context == nullptr || context->tag != kGost3411_94Tag || sbox == nullptr ||
        startVector == nullptr) {
        return kCoreBadHandle;
    }
    icrypto::SboxRecord tables{};
    // The local table record gets its tag by hand as well, since it does not come from newRecord.
    tables.tag = icrypto::kSboxRecordTag;
    icrypto::sboxInitRows(&tables, sbox);
    const int code = icrypto::hashInit(&context->hash, &tables, startVector);
    // The code is kept aside so that the tables are cleared on both outcomes before the function
    // returns.
    fillBuffer(&tables, 0, sizeof tables);
    if (code != icrypto::kOk) {
        return kCoreBadHandle;
    }
    // Set only after hashInit has succeeded, so a first Init that fails does not open the record
    // to Update and Final.
    context->ready = 1;
    return kCoreOk;
}

Status gost3411_94Update(Gost3411_94Context* context, const uint8_t* data, size_t length) {
    // The order of the two tests matters: hashUpdate is reached only when isReady has accepted the
    // record, as it takes the address of a member of context.
    if (!isReady(context, kGost3411_94Tag) ||
        icrypto::hashUpdate(&context->hash, data, length) != icrypto::kOk) {
        return kCoreBadHandle;
    }
    return kCoreOk;
}

// The digest takes 32 bytes. Here too hashFinal runs only after isReady has accepted the record,
// and a failure of either gives kCoreBadHandle.
Status gost3411_94Final(Gost3411_94Context* context, uint8_t* digest) {
    if (!isReady(context, kGost3411_94Tag) ||
        icrypto::hashFinal(&context->hash, digest) != icrypto::kOk) {
        return kCoreBadHandle;
    }
    return kCoreOk;
}

void gost3411_94Free(Gost3411_94Context* context) {
    // The expected tag goes along with the pointer, so freeRecord is told which kind of record the
    // caller means.
    freeRecord(context, kGost3411_94Tag);
}

Gost3411_2012Context* gost3411_2012New() {
    // May return null, as newRecord does when it can't make the record; the caller has to check
    // before use.
    return newRecord<Gost3411_2012Context>(kGost3411_2012Tag);
}

// Mode 0 selects the 256-bit digest and mode 1 the 512-bit one. Any higher mode is refused with
// kCoreBadHandle, not with a bad-argument status.
Status gost3411_2012Init(Gost3411_2012Context* context, uint32_t mode) {
    if (context == nullptr || context->tag != kGost3411_2012Tag || mode > 1) {
        return kCoreBadHandle;
    }
    // The mode is stored beside the state, so the record still tells which digest size it was
    // started for.
    context->mode = mode;
    icrypto::streebogInit(context->state,
                          mode == 0 ? icrypto::kStreebog256Size : icrypto::kStreebog512Size);
    context->ready = 1;
    return kCoreOk;
}

Status gost3411_2012Update(Gost3411_2012Context* context, const uint8_t* data, size_t length) {
    if (!isReady(context, kGost3411_2012Tag)) {
        return kCoreBadHandle;
    }
    icrypto::streebogUpdate(context->state, data, length);
    return kCoreOk;
}

// Writes 32 bytes for mode 0 and 64 for mode 1. The size is not passed back, so the caller must
// size the buffer by the mode it gave to Init.
Status gost3411_2012Final(Gost3411_2012Context* context, uint8_t* digest) {
    if (!isReady(context, kGost3411_2012Tag)) {
        return kCoreBadHandle;
    }
    icrypto::streebogFinal(context->state, digest);
    return kCoreOk;
}

void gost3411_2012Free(Gost3411_2012Context* context) {
    freeRecord(context, kGost3411_2012Tag);
}

// MD2 and MD5: a pki/crypto state inside the tagged record.
#define KAMVO_STATE_CONTEXT(prefix, Context, recordTag)                           \
    Context* prefix##New() {                                                      \
        return newRecord<Context>(recordTag);                                     \
    }                                                                             \
    Status prefix##Init(Context* context) {                                       \
        if (context == nullptr || context->tag != recordTag) {                    \
            return kCoreBadHandle;                                                \
        }                                                                         \
        icrypto::prefix##Init(context->state);                                    \
        context->ready = 1;                                                       \
        return kCoreOk;                                                           \
    }                                                                             \
    Status prefix##Update(Context* context, const uint8_t* data, size_t length) { \
        if (!isReady(context, recordTag)) {                                       \
            return kCoreBadHandle;                                                \
        }                                                                         \
        icrypto::prefix##Update(context->state, data, length);                    \
        return kCoreOk;                                                           \
    }                                                                             \
    Status prefix##Final(Context* context, uint8_t* digest) {                     \
        if (!isReady(context, recordTag)) {                                       \
            return kCoreBadHandle;                                                \
        }                                                                         \
        icrypto::prefix##Final(context->state, digest);                           \
        return kCoreOk;                                                           \
    }                                                                             \
    void prefix##Free(Context* context) {                                         \
        freeRecord(context, recordTag);                                           \
    }

// Each line expands to five whole function definitions, so it takes no semicolon. The prefix also
// names the pki/crypto functions: md2 gives md2Update here, which calls icrypto::md2Update, so a
// new hash fits only if its functions follow the same naming.
KAMVO_STATE_CONTEXT(md2, Md2Context, kMd2Tag)
KAMVO_STATE_CONTEXT(md5, Md5Context, kMd5Tag)
#undef KAMVO_STATE_CONTEXT

#define KAMVO_SHA_CONTEXT(prefix, Context, Engine, tag)                           \
    Context* prefix##New() {                                                      \
        return newRecord<Context>(tag);                                           \
    }                                                                             \
    Status prefix##Init(Context* context) {                                       \
        return shaInit<Context, Engine>(context, tag);                            \
    }                                                                             \
    Status prefix##Update(Context* context, const uint8_t* data, size_t length) { \
        return shaUpdate(context, tag, data, length);                             \
    }                                                                             \
    Status prefix##Final(Context* context, uint8_t* digest) {                     \
        return shaFinal(context, tag, digest);                                    \
    }                                                                             \
    void prefix##Free(Context* context) {                                         \
        freeRecord(context, tag);                                                 \
    }

KAMVO_SHA_CONTEXT(sha1, Sha1Context, icrypto::Sha1, kSha1Tag)
KAMVO_SHA_CONTEXT(sha224, Sha224Context, icrypto::Sha224, kSha224Tag)
KAMVO_SHA_CONTEXT(sha256, Sha256Context, icrypto::Sha256, kSha256Tag)
KAMVO_SHA_CONTEXT(sha384, Sha384Context, icrypto::Sha384, kSha384Tag)
KAMVO_SHA_CONTEXT(sha512, Sha512Context, icrypto::Sha512, kSha512Tag)

#undef KAMVO_SHA_CONTEXT

Sha3Context* sha3New() {
    return newRecord<Sha3Context>(kSha3Tag);
}

// The size is given in bits, while sha3Init takes bytes: 256 becomes 32.
Status sha3Init(Sha3Context* context, uint32_t outputBits) {
    if (context == nullptr || context->tag != kSha3Tag) {
        return kCoreBadHandle;
    }
    // The remainder is tested first because the division would otherwise round: 257 bits would
    // pass as 32 bytes. Sizes that are whole bytes but not supported are left to sha3Init to
    // refuse.
    if (outputBits % 8 != 0 || !icrypto::sha3Init(context->state, outputBits / 8)) {
        return kCoreBadArgument;
    }
    context->ready = 1;
    return kCoreOk;
}

// Data may come in pieces of any length; the state carries what is left over between calls.
Status sha3Update(Sha3Context* context, const uint8_t* data, size_t length) {
    if (!isReady(context, kSha3Tag)) {
        return kCoreBadHandle;
    }
    icrypto::sha3Update(context->state, data, length);
    return kCoreOk;
}

// Writes as many bytes as Init was given bits divided by 8, such as 28 for 224, and the buffer
// must have room for them.
Status sha3Final(Sha3Context* context, uint8_t* digest) {
    if (!isReady(context, kSha3Tag)) {
        return kCoreBadHandle;
    }
    icrypto::sha3Final(context->state, digest);
    return kCoreOk;
}

void sha3Free(Sha3Context* context) {
    freeRecord(context, kSha3Tag);
}

}  // namespace kamvo
