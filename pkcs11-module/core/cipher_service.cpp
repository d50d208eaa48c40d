#include "pkcs11-module/core/cipher_service.h"

#include <algorithm>
#include <new>

#include "pkcs11-module/core/aes_des3_contexts.h"
#include "pkcs11-module/core/core_record.h"
#include "pkcs11-module/core/gost28147_contexts.h"
#include "pkcs11-module/core/gost3413_contexts.h"
#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/rsa_context.h"

namespace kamvo {

namespace {

bool isRsa(uint32_t cipherId) {
    return cipherId >= kCipherRsa1024 && cipherId <= kCipherRsa2048;
}

// The OAEP hash of a binding as the RSA context's hash id; false for a code
// outside the table.
bool oaepHashOfCode(uint32_t code, uint32_t& hashId) {
    switch (code) {
        case 0:
            hashId = kRsaHashNone;
            return true;
        case 15:
            hashId = kRsaHashSha1;
            return true;
        case 17:
            hashId = kRsaHashSha256;
            return true;
        case 18:
            hashId = kRsaHashSha384;
            return true;
        case 19:
            hashId = kRsaHashSha512;
            return true;
        default:
            return false;
    }
}

// The key type (and for AES the length) each cipher needs.
bool keyFits(uint32_t cipherId, const KeyCopy& key) {
    switch (cipherId) {
        case kCipherGost28147:
            return key.type == kKeyGost28147;
        case kCipherMagma:
            return key.type == kKeyMagma;
        case kCipherKuznyechik:
            return key.type == kKeyKuznyechik;
        case kCipherAes128:
            return key.type == kKeyAes128 && key.keyLength == 16;
        case kCipherAes192:
            return key.type == kKeyAes192 && key.keyLength == 24;
        case kCipherAes256:
            return key.type == kKeyAes256 && key.keyLength == 32;
        case kCipherDes3:
            return key.type == kKeyDes3;
        default:
            return false;
    }
}

bool hasTwoContexts(uint32_t mode) {
    return mode == kModeEcb || mode == kModeCfb || mode == kModeCbc;
}

// The IV rule of the cipher and mode: 0 when it holds, else the status.
Status checkIv(uint32_t cipherId, uint32_t mode, const uint8_t* iv, uint32_t ivLength) {
    if (mode == kModeEcb) {
        return kCoreOk;
    }
    if (cipherId == kCipherGost28147 && mode != kModeCtr && mode != kModeCfb) {
        return kCoreBadMode;
    }
    if (mode < kModeEcb || mode > kModeOfb) {
        return kCoreBadMode;
    }
    const bool threeFour = cipherId == kCipherMagma || cipherId == kCipherKuznyechik;
    const uint32_t block = cipherId == kCipherKuznyechik                            ? 16
                           : cipherId >= kCipherAes128 && cipherId <= kCipherAes256 ? 16
                                                                                    : 8;
    bool fits;
    if (threeFour) {
        switch (mode) {
            case kModeCtr:
                fits = ivLength == block / 2;
                break;
            case kModeCfb:
                fits = ivLength >= block;
                break;
            default:  // CBC and OFB: a length of 0 is the context's to refuse
                fits = ivLength % block == 0;
                break;
        }
        if (ivLength == 0 && (mode == kModeCbc || mode == kModeOfb)) {
            return kCoreOk;
        }
    } else {
        fits = ivLength == block;
    }
    return fits && iv != nullptr ? kCoreOk : kCoreBadArgument;
}

// Creates and initialises the context of one direction.
Status createContext(const CipherBinding& binding, uint32_t direction, const KeyCopy& key,
                     SboxRows sbox, void** out) {
    const uint32_t cipherId = binding.cipherId;
    const uint32_t mode = binding.mode;
    const uint8_t* iv = binding.iv.data();
    const auto ivLength = static_cast<uint32_t>(binding.iv.size());
    const uint8_t* k = key.key.data();
    Status status = kCoreNoMemory;
    void* context = nullptr;
    auto finish = [&](auto* c, Status s, auto release) {
        if (c == nullptr) {
            return kCoreNoMemory;
        }
        if (s != kCoreOk) {
            release(c);
            return s;
        }
        context = c;
        return kCoreOk;
    };
    switch (cipherId) {
        case kCipherGost28147: {
            const uint32_t meshing = key.counterOff;
            if (mode == kModeEcb) {
                auto* c = gost28147EcbNew();
                status = finish(c, c ? gost28147EcbInit(c, sbox, direction, k) : kCoreNoMemory,
                                gost28147EcbFree);
            } else if (mode == kModeCtr) {
                auto* c = gost28147CntNew();
                status = finish(c, c ? gost28147CntInit(c, sbox, iv, k, meshing) : kCoreNoMemory,
                                gost28147CntFree);
            } else {
                auto* c = gost28147CfbNew();
                status = finish(
                    c, c ? gost28147CfbInit(c, sbox, direction, iv, k, meshing) : kCoreNoMemory,
                    gost28147CfbFree);
            }
            break;
        }
#define KAMVO_GOST3413_CONTEXT(prefix)                                                             \
    switch (mode) {                                                                                \
        case kModeEcb: {                                                                           \
            auto* c = prefix##EcbNew();                                                            \
            status =                                                                               \
                finish(c, c ? prefix##EcbInit(c, direction, k) : kCoreNoMemory, prefix##EcbFree);  \
            break;                                                                                 \
        }                                                                                          \
        case kModeCtr: {                                                                           \
            auto* c = prefix##CtrNew();                                                            \
            status = finish(c, c ? prefix##CtrInit(c, iv, k) : kCoreNoMemory, prefix##CtrFree);    \
            break;                                                                                 \
        }                                                                                          \
        case kModeCfb: {                                                                           \
            auto* c = prefix##CfbNew();                                                            \
            status = finish(c, c ? prefix##CfbInit(c, direction, iv, ivLength, k) : kCoreNoMemory, \
                            prefix##CfbFree);                                                      \
            break;                                                                                 \
        }                                                                                          \
        case kModeCbc: {                                                                           \
            auto* c = prefix##CbcNew();                                                            \
            status = finish(c, c ? prefix##CbcInit(c, direction, iv, ivLength, k) : kCoreNoMemory, \
                            prefix##CbcFree);                                                      \
            break;                                                                                 \
        }                                                                                          \
        default: {                                                                                 \
            auto* c = prefix##OfbNew();                                                            \
            status = finish(c, c ? prefix##OfbInit(c, iv, ivLength, k) : kCoreNoMemory,            \
                            prefix##OfbFree);                                                      \
            break;                                                                                 \
        }                                                                                          \
    }
        case kCipherMagma:
            KAMVO_GOST3413_CONTEXT(magma)
            break;
        case kCipherKuznyechik:
            KAMVO_GOST3413_CONTEXT(kuznyechik)
            break;
#undef KAMVO_GOST3413_CONTEXT
        case kCipherAes128:
        case kCipherAes192:
        case kCipherAes256: {
            const size_t length = key.keyLength;
            switch (mode) {
                case kModeEcb: {
                    auto* c = aesEcbNew();
                    status = finish(c, c ? aesEcbInit(c, k, length, direction) : kCoreNoMemory,
                                    aesEcbFree);
                    break;
                }
                case kModeCtr: {
                    auto* c = aesCtrNew();
                    status =
                        finish(c, c ? aesCtrInit(c, iv, k, length) : kCoreNoMemory, aesCtrFree);
                    break;
                }
                case kModeCfb: {
                    // CKM_AES_CFB64: 64-bit feedback.
                    auto* c = aesCfbNew();
                    status = finish(
                        c, c ? aesCfbInit(c, iv, k, length, direction, kAesCfb64) : kCoreNoMemory,
                        aesCfbFree);
                    break;
                }
                case kModeCbc: {
                    auto* c = aesCbcNew();
                    status = finish(c, c ? aesCbcInit(c, iv, k, length, direction) : kCoreNoMemory,
                                    aesCbcFree);
                    break;
                }
                default: {
                    auto* c = aesOfbNew();
                    status =
                        finish(c, c ? aesOfbInit(c, iv, k, length) : kCoreNoMemory, aesOfbFree);
                    break;
                }
            }
            break;
        }
        case kCipherDes3:
            switch (mode) {
                case kModeEcb: {
                    auto* c = des3EcbNew();
                    status =
                        finish(c, c ? des3EcbInit(c, k, direction) : kCoreNoMemory, des3EcbFree);
                    break;
                }
                case kModeCtr: {
                    auto* c = des3CtrNew();
                    status = finish(c, c ? des3CtrInit(c, iv, k) : kCoreNoMemory, des3CtrFree);
                    break;
                }
                case kModeCfb: {
                    auto* c = des3CfbNew();
                    status = finish(c, c ? des3CfbInit(c, iv, k, direction) : kCoreNoMemory,
                                    des3CfbFree);
                    break;
                }
                case kModeCbc: {
                    auto* c = des3CbcNew();
                    status = finish(c, c ? des3CbcInit(c, iv, k, direction) : kCoreNoMemory,
                                    des3CbcFree);
                    break;
                }
                default: {
                    auto* c = des3OfbNew();
                    status = finish(c, c ? des3OfbInit(c, iv, k) : kCoreNoMemory, des3OfbFree);
                    break;
                }
            }
            break;
        default:
            return kCoreUnsupported;
    }
    *out = context;
    return status;
}

void freeContext(uint32_t cipherId, uint32_t mode, void* context) {
    if (context == nullptr) {
        return;
    }
    switch (cipherId) {
        case kCipherGost28147:
            if (mode == kModeEcb) {
                gost28147EcbFree(static_cast<Gost28147EcbContext*>(context));
            } else if (mode == kModeCtr) {
                gost28147CntFree(static_cast<Gost28147CntContext*>(context));
            } else {
                gost28147CfbFree(static_cast<Gost28147CfbContext*>(context));
            }
            break;
#define KAMVO_FREE_BY_MODE(prefix, Context)                  \
    switch (mode) {                                          \
        case kModeEcb:                                       \
            prefix##EcbFree(static_cast<Context*>(context)); \
            break;                                           \
        case kModeCtr:                                       \
            prefix##CtrFree(static_cast<Context*>(context)); \
            break;                                           \
        case kModeCfb:                                       \
            prefix##CfbFree(static_cast<Context*>(context)); \
            break;                                           \
        case kModeCbc:                                       \
            prefix##CbcFree(static_cast<Context*>(context)); \
            break;                                           \
        default:                                             \
            prefix##OfbFree(static_cast<Context*>(context)); \
            break;                                           \
    }
        case kCipherMagma:
            KAMVO_FREE_BY_MODE(magma, MagmaContext)
            break;
        case kCipherKuznyechik:
            KAMVO_FREE_BY_MODE(kuznyechik, KuznyechikContext)
            break;
        case kCipherAes128:
        case kCipherAes192:
        case kCipherAes256:
            KAMVO_FREE_BY_MODE(aes, AesContext)
            break;
        case kCipherDes3:
            KAMVO_FREE_BY_MODE(des3, Des3Context)
            break;
#undef KAMVO_FREE_BY_MODE
        default:
            if (isRsa(cipherId)) {
                rsaFree(static_cast<RsaContext*>(context));
            }
            break;
    }
}

RegistryEntry* findNode(CryptoHandle* handle, Status& status) {
    return findServiceNode(kCipherList, handle, status);
}

// Releases the key and the contexts: the handle is unbound afterwards.
void unbind(RegistryEntry* node) {
    if (node->keyHandle != 0) {
        keyRegistry().releaseReference(node->keyHandle);
        node->keyHandle = 0;
    }
    cipherContextFree(static_cast<CipherEntry*>(node->object.get()));
}

bool isCounted(const CipherEntry* entry) {
    return entry->mode != kModeEcb &&
           (entry->cipherId == kCipherGost28147 || entry->cipherId == kCipherMagma ||
            entry->cipherId == kCipherKuznyechik);
}

// The last step of a binding: the key's reference and the entry, with the
// parameter it keeps (RSA: the OAEP hash id).
void recordBinding(RegistryEntry* node, const CipherBinding& binding, uint32_t parameter,
                   void* encryptContext, void* decryptContext) {
    keyRegistry().addReference(binding.key);
    node->keyHandle = binding.key;
    auto* entry = static_cast<CipherEntry*>(node->object.get());
    entry->encryptContext = encryptContext;
    entry->decryptContext = decryptContext;
    entry->mode = binding.mode;
    entry->parameter = parameter;
    entry->cipherId = binding.cipherId;
}

// RSA handles decrypt only, a whole modulus-long block at a time.
Status rsaDecrypt(const CipherEntry* entry, const uint8_t* input, uint32_t length, uint8_t* output,
                  uint32_t* outputLength) {
    auto* context = static_cast<RsaContext*>(entry->decryptContext);
    if (length != context->modulusLength) {
        return kCoreDataInvalid;
    }
    switch (entry->mode) {
        case kModeRsaPkcs1v15:
            return rsaDecryptPkcs1v15(context, input, output, outputLength);
        case kModeRsaOaep:
            return rsaDecryptOaep(context, entry->parameter, input, output, outputLength);
        default:
            return kCoreBadMode;
    }
}

Status cipherInitRsa(CryptoHandle* handle, const CipherBinding& binding) {
    const uint32_t exponentCode = binding.parameterSet;
    const uint8_t* modulus = binding.modulus.data();
    Status status;
    RegistryEntry* node = findNode(handle, status);
    if (node == nullptr) {
        return status;
    }
    // 1. What needs no key.
    uint32_t oaepHash = 0;
    if (!oaepHashOfCode(binding.hashId, oaepHash)) {
        return kCoreUnsupported;
    }
    const uint32_t exponent = rsaExponentOfCode(exponentCode);
    if (exponent == 0) {
        return kCoreBadArgument;
    }
    // 2. The private exponent.
    const std::optional<KeyCopy> copied = keyRegistry().copy(binding.key);
    if (!copied) {
        return kCoreUnknownKey;
    }
    const KeyCopy& key = *copied;
    if (key.type != kKeyRsa) {
        return kCoreWrongKeyType;
    }
    // 3. From here the handle is unbound.
    unbind(node);
    const uint32_t modulusBits = 1024 + 256 * (binding.cipherId - kCipherRsa1024);
    const uint32_t modulusBytes = modulusBits / 8;
    if (key.keyLength != modulusBytes || binding.modulus.size() != modulusBytes ||
        key.parameter != exponentCode) {
        return kCoreWrongKeyType;
    }
    RsaContext* publicContext = rsaNew();
    RsaContext* privateContext = rsaNew();
    status = publicContext != nullptr && privateContext != nullptr
                 ? rsaInit(publicContext, modulusBits, exponent, nullptr, modulus)
                 : kCoreNoMemory;
    if (status == kCoreOk) {
        status = rsaInit(privateContext, modulusBits, exponent, key.key.data(), modulus);
    }
    if (status == kCoreOk && binding.mode != kModeRsaPkcs1v15 && binding.mode != kModeRsaOaep) {
        status = kCoreBadMode;
    }
    if (status != kCoreOk) {
        rsaFree(publicContext);
        rsaFree(privateContext);
        return status;
    }
    recordBinding(node, binding, oaepHash, publicContext, privateContext);
    return kCoreOk;
}

bool limitReached(uint32_t cipherId, uint64_t counter) {
    if (cipherId == kCipherKuznyechik) {
        return (counter >> 32) >= 25;
    }
    return counter >= kGostDataLimit;
}

Status crypt(CryptoHandle* handle, bool encrypt, const uint8_t* input, uint32_t length,
             uint8_t* output, uint32_t* outputLength) {
    if (outputLength != nullptr) {
        *outputLength = length;
    }
    Status status;
    RegistryEntry* node = findNode(handle, status);
    if (node == nullptr) {
        return status;
    }
    auto* entry = static_cast<CipherEntry*>(node->object.get());
    if (entry->cipherId == 0) {
        return kCoreUnsupported;
    }
    if (isRsa(entry->cipherId)) {
        return encrypt ? kCoreBadMode : rsaDecrypt(entry, input, length, output, outputLength);
    }
    bool clipped = false;
    if (isCounted(entry)) {
        const std::optional<KeyCounter> counted = keyRegistry().counter(node->keyHandle);
        if (!counted) {
            return kCoreUnknownKey;
        }
        const uint64_t counter = counted->bytes;
        const bool counterOff = counted->off;
        if (limitReached(entry->cipherId, counter)) {
            return kCoreDataLimit;
        }
        const uint64_t limit =
            entry->cipherId == kCipherKuznyechik ? kKuznyechikDataLimit : kGostDataLimit;
        if (!counterOff && counter + length > limit) {
            length = static_cast<uint32_t>(entry->cipherId == kCipherKuznyechik
                                               ? (1ull << 32) - (counter & 0xFFFFFFFF)
                                               : limit - counter);
            if (outputLength != nullptr) {
                *outputLength = std::min(*outputLength, length);
            }
            clipped = true;
        }
        // Counted before the data is processed: a refused request still counts.
        keyRegistry().count(node->keyHandle, length, counterOff);
    }
    status = cipherProcess(encrypt ? entry->encryptContext : entry->decryptContext, entry->cipherId,
                           entry->mode, std::span(input, length), output, outputLength);
    if (status == kCoreOk && clipped) {
        return kCoreDataLimit;
    }
    return status;
}

}  // namespace

CryptoHandle* cipherCreate() {
    return newServiceHandle<CipherEntry>(kCipherList);
}

Status cipherInit(CryptoHandle* handle, const CipherBinding& binding) {
    if (handle == nullptr) {
        return kCoreBadHandle;
    }
    const uint32_t cipherId = binding.cipherId;
    const uint32_t mode = binding.mode;
    if (isRsa(cipherId)) {
        return cipherInitRsa(handle, binding);
    }
    if (cipherId != kCipherGost28147 && cipherId != kCipherMagma && cipherId != kCipherKuznyechik &&
        (cipherId < kCipherAes128 || cipherId > kCipherDes3)) {
        return kCoreUnsupported;
    }
    // 1. What needs no key.
    SboxRows sbox = nullptr;
    if (cipherId == kCipherGost28147) {
        sbox = gost28147SboxSet(binding.parameterSet);
        if (sbox == nullptr) {
            return kCoreBadArgument;
        }
    }
    // 2. The key and its type.
    const std::optional<KeyCopy> copied = keyRegistry().copy(binding.key);
    if (!copied || !keyFits(cipherId, *copied)) {
        return kCoreWrongKeyType;
    }
    const KeyCopy& key = *copied;
    // 3. From here the handle is unbound.
    Status status;
    RegistryEntry* node = findNode(handle, status);
    if (node == nullptr) {
        return status;
    }
    unbind(node);
    // 4. A spent key binds in ECB only.
    const bool counted =
        mode != kModeEcb &&
        (cipherId == kCipherGost28147 || cipherId == kCipherMagma || cipherId == kCipherKuznyechik);
    if (counted && limitReached(cipherId, key.byteCounter)) {
        return kCoreDataLimit;
    }
    // 5. The mode, the IV and the contexts.
    if (const Status ivStatus =
            checkIv(cipherId, mode, binding.iv.data(), static_cast<uint32_t>(binding.iv.size()));
        ivStatus != kCoreOk) {
        return ivStatus;
    }
    void* encryptContext = nullptr;
    void* decryptContext = nullptr;
    status = createContext(binding, 0, key, sbox, &encryptContext);
    if (status == kCoreOk && hasTwoContexts(mode)) {
        status = createContext(binding, 1, key, sbox, &decryptContext);
    } else {
        decryptContext = encryptContext;
    }
    if (status != kCoreOk) {
        freeContext(cipherId, mode, encryptContext);
        if (decryptContext != encryptContext) {
            freeContext(cipherId, mode, decryptContext);
        }
        return status;
    }
    // 6. The binding.
    recordBinding(node, binding, 0, encryptContext, decryptContext);
    return kCoreOk;
}

Status cipherEncrypt(CryptoHandle* handle, const uint8_t* input, uint32_t length, uint8_t* output,
                     uint32_t* outputLength) {
    return crypt(handle, true, input, length, output, outputLength);
}

Status cipherDecrypt(CryptoHandle* handle, const uint8_t* input, uint32_t length, uint8_t* output,
                     uint32_t* outputLength) {
    return crypt(handle, false, input, length, output, outputLength);
}

void cipherDestroy(CryptoHandle* handle) {
    destroyServiceHandle(kCipherList, handle, [](RegistryEntry* node) { unbind(node); });
}

Status cipherProcess(void* context, uint32_t cipherId, uint32_t mode, std::span<const uint8_t> in,
                     uint8_t* output, uint32_t* outputLength) {
    const uint8_t* input = in.data();
    const auto length = static_cast<uint32_t>(in.size());
    if (outputLength != nullptr && *outputLength != length) {
        *outputLength = length;
        return kCoreBufferTooSmall;
    }
    if (mode < kModeEcb || mode > kModeOfb) {
        return kCoreBadMode;
    }
    switch (cipherId) {
        case kCipherGost28147:
            switch (mode) {
                case kModeEcb:
                    return gost28147EcbProcess(static_cast<Gost28147EcbContext*>(context), input,
                                               output, length);
                case kModeCtr:
                    return gost28147CntProcess(static_cast<Gost28147CntContext*>(context), input,
                                               output, length);
                case kModeCfb:
                    return gost28147CfbProcess(static_cast<Gost28147CfbContext*>(context), input,
                                               output, length);
                default:
                    return kCoreBadMode;
            }
#define KAMVO_PROCESS_BY_MODE(prefix, Context)                                                \
    switch (mode) {                                                                           \
        case kModeEcb:                                                                        \
            return prefix##EcbProcess(static_cast<Context*>(context), input, output, length); \
        case kModeCtr:                                                                        \
            return prefix##CtrProcess(static_cast<Context*>(context), input, output, length); \
        case kModeCfb:                                                                        \
            return prefix##CfbProcess(static_cast<Context*>(context), input, output, length); \
        case kModeCbc:                                                                        \
            return prefix##CbcProcess(static_cast<Context*>(context), input, output, length); \
        default:                                                                              \
            return prefix##OfbProcess(static_cast<Context*>(context), input, output, length); \
    }
        case kCipherMagma:
            KAMVO_PROCESS_BY_MODE(magma, MagmaContext)
        case kCipherKuznyechik:
            KAMVO_PROCESS_BY_MODE(kuznyechik, KuznyechikContext)
        case kCipherAes128:
        case kCipherAes192:
        case kCipherAes256:
            KAMVO_PROCESS_BY_MODE(aes, AesContext)
        case kCipherDes3:
            KAMVO_PROCESS_BY_MODE(des3, Des3Context)
#undef KAMVO_PROCESS_BY_MODE
        default:
            return kCoreUnsupported;
    }
}

void cipherContextFree(CipherEntry* entry) {
    if (entry->decryptContext != entry->encryptContext) {
        freeContext(entry->cipherId, entry->mode, entry->decryptContext);
    }
    freeContext(entry->cipherId, entry->mode, entry->encryptContext);
    entry->encryptContext = nullptr;
    entry->decryptContext = nullptr;
    entry->cipherId = 0;
    entry->mode = 0;
    entry->parameter = 0;
}

}  // namespace kamvo
