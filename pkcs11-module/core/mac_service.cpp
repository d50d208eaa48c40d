#include "pkcs11-module/core/mac_service.h"

#include <new>

#include "pkcs11-module/core/core_record.h"
#include "pkcs11-module/core/gost28147_contexts.h"
#include "pkcs11-module/core/gost3413_contexts.h"
#include "pkcs11-module/core/hmac_kdf.h"
#include "pkcs11-module/core/key_registry.h"

namespace kamvo {

namespace {

inline constexpr uint64_t kGostMacLimit = 0x400000;
inline constexpr uint64_t kKuznyechikMacLimit = 25ull << 32;

RegistryEntry* findNode(CryptoHandle* handle, Status& status) {
    return findServiceNode(kMacList, handle, status);
}

bool isHmacType(uint32_t type) {
    return type == kMacHmacGost3411_94 || type == kMacHmacGost3411_2012 ||
           (type >= kMacHmacMd2 && type <= kMacHmacSha512);
}

// Drops the bound context and key reference, leaving the handle unbound.
void unbind(RegistryEntry* node) {
    auto* entry = static_cast<MacEntry*>(node->object.get());
    switch (entry->macType) {
        case kMacGost28147:
            gost28147MacFree(static_cast<Gost28147MacContext*>(entry->context));
            break;
        case kMacMagma:
            magmaMacFree(static_cast<MagmaMacContext*>(entry->context));
            break;
        case kMacKuznyechik:
            kuznyechikMacFree(static_cast<KuznyechikMacContext*>(entry->context));
            break;
        default:
            if (isHmacType(entry->macType)) {
                hmacFree(static_cast<HmacContext*>(entry->context));
            }
            break;
    }
    entry->context = nullptr;
    entry->macType = 0;
    if (node->keyHandle != 0) {
        keyRegistry().releaseReference(node->keyHandle);
        node->keyHandle = 0;
    }
}

void bound(RegistryEntry* node, uint32_t type, void* context, CryptoHandle keyHandle) {
    keyRegistry().addReference(keyHandle);
    node->keyHandle = keyHandle;
    auto* entry = static_cast<MacEntry*>(node->object.get());
    entry->macType = type;
    entry->context = context;
}

template <typename Context, typename... Args>
Status keyed(Context* (*create)(), Status (*init)(Context*, Args...), void (*release)(Context*),
             void*& out, Args... args) {
    Context* context = nullptr;
    const Status status = makeInitialisedContext(create, init, release, context, args...);
    if (status == kCoreOk) {
        out = context;
    }
    return status;
}

uint32_t macSize(const MacEntry* entry) {
    switch (entry->macType) {
        case kMacGost28147:
        case kMacMagma:
            return 4;
        case kMacKuznyechik:
            return 8;
        default: {
            uint32_t length = 0;
            hmacLength(static_cast<const HmacContext*>(entry->context), &length);
            return length;
        }
    }
}

}  // namespace

CryptoHandle* macCreate() {
    return newServiceHandle<MacEntry>(kMacList);
}

Status macInit(CryptoHandle* handle, uint32_t macType, uint32_t parameter, CryptoHandle keyHandle) {
    if (handle == nullptr) {
        return kCoreBadHandle;
    }
    if (macType == kMacHmacGost3411_94) {
        if (parameter < 1 || parameter > 8) {
            return kCoreBadArgument;
        }
        return macInitHmac(handle, macType, kHmacGost3411_94, keyHandle, parameter);
    }
    if (macType == kMacHmacGost3411_2012) {
        if (parameter != 38 && parameter != 39) {
            return kCoreBadArgument;
        }
        return macInitHmac(handle, macType, parameter == 38 ? kHmacStreebog256 : kHmacStreebog512,
                           keyHandle, 0);
    }
    if (macType >= kMacHmacMd2 && macType <= kMacHmacSha512) {
        return macInitHmac(handle, macType, macType - kMacHmacMd2 + kHmacMd2, keyHandle, 0);
    }
    if (macType < kMacGost28147 || macType > kMacKuznyechik) {
        return kCoreUnsupported;
    }
    const SboxRows sbox = gost28147SboxSet(parameter);
    if (macType == kMacGost28147 && sbox == nullptr) {
        return kCoreBadArgument;
    }
    const std::optional<KeyCopy> copied = keyRegistry().copy(keyHandle);
    static constexpr uint8_t kKeyOf[] = {0, kKeyGost28147, kKeyMagma, kKeyKuznyechik};
    Status status = copied && copied->type == kKeyOf[macType] ? kCoreOk : kCoreWrongKeyType;
    RegistryEntry* node = status == kCoreOk ? findNode(handle, status) : nullptr;
    void* context = nullptr;
    if (node != nullptr) {
        unbind(node);
        const uint8_t* key = copied->key.data();
        switch (macType) {
            case kMacGost28147:
                status = keyed(gost28147MacNew, gost28147MacInit, gost28147MacFree, context, sbox,
                               key, uint32_t{copied->counterOff});
                break;
            case kMacMagma:
                status = keyed(magmaMacNew, magmaMacInit, magmaMacFree, context, key);
                break;
            default:
                status =
                    keyed(kuznyechikMacNew, kuznyechikMacInit, kuznyechikMacFree, context, key);
                break;
        }
        if (status == kCoreOk) {
            bound(node, macType, context, keyHandle);
        }
    }
    return status;
}

Status macInitHmac(CryptoHandle* handle, uint32_t macType, uint32_t hmacId, CryptoHandle keyHandle,
                   uint32_t sboxSet) {
    if (!isHmacType(macType)) {
        return kCoreUnsupported;
    }
    if (macType == kMacHmacGost3411_94 && gost28147SboxSet(sboxSet) == nullptr) {
        return kCoreBadArgument;
    }
    const std::optional<KeyCopy> copied = keyRegistry().copy(keyHandle);
    Status status = copied ? kCoreOk : kCoreUnknownKey;
    RegistryEntry* node = status == kCoreOk ? findNode(handle, status) : nullptr;
    if (node != nullptr) {
        unbind(node);
        HmacContext* context = hmacNew();
        status = context == nullptr ? kCoreNoMemory
                                    : hmacInit(context, hmacId, copied->key.data(),
                                               copied->keyLength, gost28147SboxSet(sboxSet));
        if (status == kCoreOk) {
            bound(node, macType, context, keyHandle);
        } else {
            hmacFree(context);
        }
    }
    return status;
}

Status macUpdate(CryptoHandle* handle, const uint8_t* data, uint32_t length, uint32_t* processed) {
    Status status;
    RegistryEntry* node = findNode(handle, status);
    if (node == nullptr) {
        return status;
    }
    auto* entry = static_cast<MacEntry*>(node->object.get());
    if (isHmacType(entry->macType)) {
        return hmacUpdate(static_cast<HmacContext*>(entry->context), data, length);
    }
    if (entry->macType == 0 || entry->macType > kMacKuznyechik) {
        return kCoreUnsupported;
    }
    const std::optional<KeyCounter> counted = keyRegistry().counter(node->keyHandle);
    if (!counted) {
        return kCoreUnknownKey;
    }
    const bool counterOff = counted->off;
    // A key whose counter was switched off counts afresh from this update.
    const uint64_t counter = counterOff ? 0 : counted->bytes;
    const uint64_t limit = entry->macType == kMacKuznyechik ? kKuznyechikMacLimit : kGostMacLimit;
    if (counter > limit) {
        return kCoreDataLimit;
    }
    // The call that reaches the limit is refused although the part below it
    // is MACed: a success here would let data beyond the limit go unchecked.
    bool cut = false;
    if (!counterOff && counter + length > limit) {
        length = static_cast<uint32_t>(limit - counter);
        if (processed != nullptr && *processed > length) {
            *processed = length;
        }
        keyRegistry().count(node->keyHandle, 1, false);
        cut = true;
    }
    // The key's counter-off flag stays as it is: the key belongs to its
    // object, which still says it counts nothing, and its ciphers share it.
    keyRegistry().count(node->keyHandle, length, counterOff);
    if (length != 0) {
        switch (entry->macType) {
            case kMacGost28147:
                status = gost28147MacUpdate(static_cast<Gost28147MacContext*>(entry->context), data,
                                            length);
                break;
            case kMacMagma:
                status =
                    magmaMacUpdate(static_cast<MagmaMacContext*>(entry->context), data, length);
                break;
            default:
                status = kuznyechikMacUpdate(static_cast<KuznyechikMacContext*>(entry->context),
                                             data, length);
                break;
        }
    }
    return status == kCoreOk && cut ? kCoreDataLimit : status;
}

Status macFinal(CryptoHandle* handle, uint8_t* output, uint32_t* length) {
    Status status;
    RegistryEntry* node = findNode(handle, status);
    if (node == nullptr) {
        return status;
    }
    auto* entry = static_cast<MacEntry*>(node->object.get());
    if (entry->macType == 0 || (entry->macType > kMacKuznyechik && !isHmacType(entry->macType))) {
        return kCoreUnsupported;
    }
    const uint32_t needed = macSize(entry);
    if (length == nullptr || *length < needed) {
        if (length != nullptr) {
            *length = needed;
        }
        return kCoreBufferTooSmall;
    }
    switch (entry->macType) {
        case kMacGost28147:
            status = gost28147MacFinal(static_cast<Gost28147MacContext*>(entry->context), output);
            break;
        case kMacMagma:
            status = magmaMacFinal(static_cast<MagmaMacContext*>(entry->context), output);
            break;
        case kMacKuznyechik:
            status = kuznyechikMacFinal(static_cast<KuznyechikMacContext*>(entry->context), output);
            break;
        default:
            status = hmacFinal(static_cast<HmacContext*>(entry->context), output);
            break;
    }
    if (status == kCoreOk) {
        *length = needed;
    }
    return status;
}

void macDestroy(CryptoHandle* handle) {
    // The key reference and the bound context go; the entry goes with its
    // handle.
    destroyServiceHandle(kMacList, handle, [](RegistryEntry* node) { unbind(node); });
}

}  // namespace kamvo
