#include "pkcs11-module/core/key_registry.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "pkcs11-module/core/never_destroyed.h"

namespace kamvo {

namespace {

using KeyTable = LockedEntries<CryptoKeyEntry>;

KeyTable& keyTable() {
    return moduleWide<KeyTable>();
}

// The caller holds the table's mutex.
CryptoKeyEntry* findKey(CryptoHandle handle) {
    const auto found = keyTable().entries.find(handle);
    return found != keyTable().entries.end() ? found->second.get() : nullptr;
}

Status changeReferences(CryptoHandle handle, int32_t change) {
    const std::lock_guard lock(keyTable().mutex);
    CryptoKeyEntry* entry = findKey(handle);
    if (entry == nullptr) {
        return kCoreUnknownKey;
    }
    entry->referenceCount += change;
    return kCoreOk;
}

}  // namespace

CryptoKeyEntry::~CryptoKeyEntry() {
    fillBuffer(key, 0, sizeof key);
    fillBuffer(extra, 0, sizeof extra);
}

Status cryptoKeyAdd(CryptoHandle* handleOut, uint8_t keyType, const uint8_t* key,
                    uint32_t keyLength, const uint8_t* extra, uint32_t extraLength,
                    uint32_t initialCount, uint8_t parameter) {
    // A longer value would overflow the entry's arrays.
    if (handleOut == nullptr || keyLength > kKeyCapacity || extraLength > kKeyCapacity ||
        (key == nullptr && keyLength > 0)) {
        return kCoreBadArgument;
    }
    std::unique_ptr<CryptoKeyEntry> entry = makeNothrow<CryptoKeyEntry>();
    if (entry == nullptr) {
        return kCoreNoMemory;
    }
    entry->keyType = keyType;
    if (keyLength > 0) {
        std::memcpy(entry->key, key, keyLength);
    }
    entry->keyLength = keyLength;
    if (extra != nullptr && extraLength > 0) {
        std::memcpy(entry->extra, extra, extraLength);
        entry->extraLength = extraLength;
    }
    entry->parameter = parameter;
    entry->byteCounter = initialCount;
    try {
        const std::lock_guard lock(keyTable().mutex);
        const CryptoHandle handle = takeHandleNumber();
        entry->handle = handle;
        keyTable().entries.emplace(handle, std::move(entry));
        *handleOut = handle;
    } catch (const std::bad_alloc&) {
        return kCoreNoMemory;
    }
    return kCoreOk;
}

Status cryptoKeyGet(CryptoHandle handle, uint8_t* keyTypeOut, uint8_t* keyBuffer,
                    uint32_t keyCopyLength, uint32_t* keyLengthOut, uint8_t* extraBuffer,
                    uint32_t extraCopyLength, uint32_t* extraLengthOut, uint64_t* counterOut,
                    uint8_t* parameterOut, uint8_t* counterOffOut) {
    if ((keyBuffer != nullptr && keyCopyLength > kKeyCapacity) ||
        (extraBuffer != nullptr && extraCopyLength > kKeyCapacity)) {
        return kCoreBadArgument;
    }
    const std::lock_guard lock(keyTable().mutex);
    const CryptoKeyEntry* entry = findKey(handle);
    if (entry == nullptr) {
        return kCoreUnknownKey;
    }
    if (keyTypeOut != nullptr) {
        *keyTypeOut = entry->keyType;
    }
    if (keyBuffer != nullptr) {
        std::memcpy(keyBuffer, entry->key, keyCopyLength);
    }
    if (keyLengthOut != nullptr) {
        *keyLengthOut = entry->keyLength;
    }
    if (extraBuffer != nullptr) {
        std::memcpy(extraBuffer, entry->extra, extraCopyLength);
    }
    if (extraLengthOut != nullptr) {
        *extraLengthOut = entry->extraLength;
    }
    if (counterOut != nullptr) {
        *counterOut = entry->byteCounter;
    }
    if (parameterOut != nullptr) {
        *parameterOut = entry->parameter;
    }
    if (counterOffOut != nullptr) {
        *counterOffOut = entry->counterOff;
    }
    return kCoreOk;
}

Status cryptoKeyAddRef(CryptoHandle handle) {
    return changeReferences(handle, 1);
}

Status cryptoKeyRelease(CryptoHandle handle) {
    return changeReferences(handle, -1);
}

Status cryptoKeyRemove(CryptoHandle handle) {
    std::unique_ptr<CryptoKeyEntry> removed;
    {
        const std::lock_guard lock(keyTable().mutex);
        const auto found = keyTable().entries.find(handle);
        if (found == keyTable().entries.end()) {
            return kCoreUnknownKey;
        }
        if (found->second->referenceCount > 0) {
            return kCoreKeyInUse;
        }
        removed = std::move(found->second);
        keyTable().entries.erase(found);
    }
    // Wiped by its destructor outside the lock.
    return kCoreOk;
}

Status cryptoKeyUpdate(CryptoHandle handle, const uint8_t* key, uint32_t keyLength,
                       const uint8_t* extra, uint32_t extraLength, uint32_t byteCount,
                       uint8_t parameter, uint8_t counterOff) {
    if ((key != nullptr && keyLength > kKeyCapacity) ||
        (extra != nullptr && extraLength > kKeyCapacity)) {
        return kCoreBadArgument;
    }
    const std::lock_guard lock(keyTable().mutex);
    CryptoKeyEntry* entry = findKey(handle);
    if (entry == nullptr) {
        return kCoreUnknownKey;
    }
    if (byteCount != 0) {
        if (entry->counterOff != 0) {
            entry->byteCounter = 0;
        } else {
            entry->byteCounter += byteCount;
        }
    }
    entry->counterOff = counterOff;
    if (key != nullptr) {
        fillBuffer(entry->key, 0, sizeof entry->key);
        std::memcpy(entry->key, key, keyLength);
        entry->keyLength = keyLength;
        entry->parameter = parameter;
        if (extra != nullptr) {
            fillBuffer(entry->extra, 0, sizeof entry->extra);
            std::memcpy(entry->extra, extra, extraLength);
            entry->extraLength = extraLength;
        }
    }
    return kCoreOk;
}

Status cryptoKeyImport(const uint8_t* key, uint32_t keyLength, uint8_t keyType, uint8_t parameter,
                       CryptoHandle* handleOut) {
    return cryptoKeyAdd(handleOut, keyType, key, keyLength, nullptr, 0, 0, parameter);
}

Status cryptoKeyDestroy(CryptoHandle handle) {
    return cryptoKeyRemove(handle);
}

Status cryptoKeyDisableCounter(CryptoHandle handle) {
    return cryptoKeyUpdate(handle, nullptr, 0, nullptr, 0, 0, 0, 1);
}

void cryptoKeyReleaseAll() {
    keyTable().releaseAll();
}

}  // namespace kamvo
