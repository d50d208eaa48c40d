#include "pkcs11-module/core/digest_service.h"

#include <algorithm>
#include <new>

#include "pkcs11-module/core/core_record.h"
#include "pkcs11-module/core/hash_contexts.h"
#include "pkcs11-module/core/key_registry.h"
#include "pki/crypto/gost28147.h"

namespace kamvo {

namespace {

inline constexpr uint32_t kGost3411StartVectorSize = 32;

DigestEntry* findEntry(CryptoHandle* handle, Status& status) {
    RegistryEntry* node = findServiceNode(kDigestList, handle, status);
    return node != nullptr ? static_cast<DigestEntry*>(node->object.get()) : nullptr;
}

template <typename Context, typename... Args>
Status bind(DigestEntry* entry, uint32_t hashId, Context* (*create)(),
            Status (*init)(Context*, Args...), void (*release)(Context*), Args... args) {
    Context* context = nullptr;
    const Status status = makeInitialisedContext(create, init, release, context, args...);
    if (status == kCoreOk) {
        entry->context = context;
        entry->hashId = hashId;
    }
    return status;
}

uint32_t digestSize(const DigestEntry* entry) {
    switch (entry->hashId) {
        case kHashGost3411_94:
            return 32;
        case kHashGost3411_2012:
            return entry->parameter == kGost3411_2012_256 ? 32 : 64;
        case kHashMd2:
        case kHashMd5:
            return 16;
        case kHashSha1:
            return 20;
        case kHashSha224:
            return 28;
        case kHashSha256:
            return 32;
        case kHashSha384:
            return 48;
        case kHashSha512:
            return 64;
        case kHashSha3:
            return 4 * (entry->parameter == kSha3_224   ? 7
                        : entry->parameter == kSha3_256 ? 8
                        : entry->parameter == kSha3_384 ? 12
                                                        : 16);
        default:
            return 0;
    }
}

}  // namespace

CryptoHandle* digestCreate() {
    return newServiceHandle<DigestEntry>(kDigestList);
}

Status digestInit(CryptoHandle* handle, uint32_t hashId, uint32_t parameter,
                  const uint8_t* startVector, uint32_t startVectorLength) {
    Status status;
    DigestEntry* entry = findEntry(handle, status);
    if (entry == nullptr) {
        return status;
    }
    digestContextFree(entry);
    switch (hashId) {
        case kHashGost3411_94: {
            const auto rows = icrypto::sboxSetRows(static_cast<int>(parameter) - 1);
            if (startVector == nullptr || startVectorLength != kGost3411StartVectorSize ||
                rows == nullptr) {
                return kCoreBadArgument;
            }
            return bind(entry, hashId, gost3411_94New, gost3411_94Init, gost3411_94Free, rows,
                        startVector);
        }
        case kHashGost3411_2012: {
            if (parameter != kGost3411_2012_256 && parameter != kGost3411_2012_512) {
                return kCoreBadArgument;
            }
            const uint32_t mode = parameter == kGost3411_2012_256 ? 0 : 1;
            status =
                bind(entry, hashId, gost3411_2012New, gost3411_2012Init, gost3411_2012Free, mode);
            break;
        }
        case kHashMd2:
            return bind(entry, hashId, md2New, md2Init, md2Free);
        case kHashMd5:
            return bind(entry, hashId, md5New, md5Init, md5Free);
        case kHashSha1:
            return bind(entry, hashId, sha1New, sha1Init, sha1Free);
        case kHashSha224:
            return bind(entry, hashId, sha224New, sha224Init, sha224Free);
        case kHashSha256:
            return bind(entry, hashId, sha256New, sha256Init, sha256Free);
        case kHashSha384:
            return bind(entry, hashId, sha384New, sha384Init, sha384Free);
        case kHashSha512:
            return bind(entry, hashId, sha512New, sha512Init, sha512Free);
        case kHashSha3: {
            if (parameter < kSha3_224 || parameter > kSha3_512) {
                return kCoreBadArgument;
            }
            static constexpr uint32_t kBits[] = {224, 256, 384, 512};
            status = bind(entry, hashId, sha3New, sha3Init, sha3Free, kBits[parameter - kSha3_224]);
            break;
        }
        default:
            return kCoreUnsupported;
    }
    if (status == kCoreOk) {
        entry->parameter = parameter;
    }
    return status;
}

Status digestUpdate(CryptoHandle* handle, const uint8_t* data, uint32_t length) {
    Status status;
    DigestEntry* entry = findEntry(handle, status);
    if (entry == nullptr) {
        return status;
    }
    switch (entry->hashId) {
        case kHashGost3411_94:
            return gost3411_94Update(static_cast<Gost3411_94Context*>(entry->context), data,
                                     length);
        case kHashGost3411_2012:
            return gost3411_2012Update(static_cast<Gost3411_2012Context*>(entry->context), data,
                                       length);
        case kHashMd2:
            return md2Update(static_cast<Md2Context*>(entry->context), data, length);
        case kHashMd5:
            return md5Update(static_cast<Md5Context*>(entry->context), data, length);
        case kHashSha1:
            return sha1Update(static_cast<Sha1Context*>(entry->context), data, length);
        case kHashSha224:
            return sha224Update(static_cast<Sha224Context*>(entry->context), data, length);
        case kHashSha256:
            return sha256Update(static_cast<Sha256Context*>(entry->context), data, length);
        case kHashSha384:
            return sha384Update(static_cast<Sha384Context*>(entry->context), data, length);
        case kHashSha512:
            return sha512Update(static_cast<Sha512Context*>(entry->context), data, length);
        case kHashSha3:
            return sha3Update(static_cast<Sha3Context*>(entry->context), data, length);
        default:
            return kCoreUnsupported;
    }
}

Status digestFinal(CryptoHandle* handle, uint8_t* output, uint32_t* lengthOut) {
    Status status;
    DigestEntry* entry = findEntry(handle, status);
    if (entry == nullptr) {
        return status;
    }
    void* context = entry->context;
    switch (entry->hashId) {
        case kHashGost3411_94:
            status = gost3411_94Final(static_cast<Gost3411_94Context*>(context), output);
            // The service gives H least significant byte first, as RFC 5831
            // prints its examples.
            if (status == kCoreOk) {
                std::reverse(output, output + 32);
            }
            break;
        case kHashGost3411_2012:
            status = gost3411_2012Final(static_cast<Gost3411_2012Context*>(context), output);
            break;
        case kHashMd2:
            status = md2Final(static_cast<Md2Context*>(context), output);
            break;
        case kHashMd5:
            status = md5Final(static_cast<Md5Context*>(context), output);
            break;
        case kHashSha1:
            status = sha1Final(static_cast<Sha1Context*>(context), output);
            break;
        case kHashSha224:
            status = sha224Final(static_cast<Sha224Context*>(context), output);
            break;
        case kHashSha256:
            status = sha256Final(static_cast<Sha256Context*>(context), output);
            break;
        case kHashSha384:
            status = sha384Final(static_cast<Sha384Context*>(context), output);
            break;
        case kHashSha512:
            status = sha512Final(static_cast<Sha512Context*>(context), output);
            break;
        case kHashSha3:
            status = sha3Final(static_cast<Sha3Context*>(context), output);
            break;
        default:
            return kCoreUnsupported;
    }
    if (status == kCoreOk && lengthOut != nullptr) {
        *lengthOut = digestSize(entry);
    }
    return status;
}

void digestDestroy(CryptoHandle* handle) {
    destroyServiceHandle(kDigestList, handle, [](RegistryEntry* node) {
        if (node->keyHandle != 0) {
            keyRegistry().releaseReference(node->keyHandle);
        }
        digestContextFree(static_cast<DigestEntry*>(node->object.get()));
    });
}

void digestContextFree(DigestEntry* entry) {
    void* context = entry->context;
    switch (entry->hashId) {
        case kHashGost3411_94:
            gost3411_94Free(static_cast<Gost3411_94Context*>(context));
            break;
        case kHashGost3411_2012:
            gost3411_2012Free(static_cast<Gost3411_2012Context*>(context));
            break;
        case kHashMd2:
            md2Free(static_cast<Md2Context*>(context));
            break;
        case kHashMd5:
            md5Free(static_cast<Md5Context*>(context));
            break;
        case kHashSha1:
            sha1Free(static_cast<Sha1Context*>(context));
            break;
        case kHashSha224:
            sha224Free(static_cast<Sha224Context*>(context));
            break;
        case kHashSha256:
            sha256Free(static_cast<Sha256Context*>(context));
            break;
        case kHashSha384:
            sha384Free(static_cast<Sha384Context*>(context));
            break;
        case kHashSha512:
            sha512Free(static_cast<Sha512Context*>(context));
            break;
        case kHashSha3:
            sha3Free(static_cast<Sha3Context*>(context));
            break;
        default:
            break;
    }
    entry->context = nullptr;
    entry->hashId = 0;
    entry->parameter = 0;
}

}  // namespace kamvo
