/*
 * Stores secret keys in a map under one mutex and hands callers copies or status codes, never a
 * pointer into the map. Lookups go through two private templates, one for reading and one for
 * changing, which hold the lock while a small callback runs on the key found. Removal is refused
 * while the reference count is above zero, and KeyReference ties that count to the lifetime of its
 * holder. Keys are built and destroyed outside the lock where possible.
 */
#include "pkcs11-module/core/key_registry.h"

#include <algorithm>
#include <new>

#include "pkcs11-module/core/never_destroyed.h"

namespace kamvo {

KeyCopy::~KeyCopy() {
    // Clears the full arrays rather than the used lengths, so the wipe doesn't depend on keyLength
    // or extraLength being set.
    fillBuffer(key.data(), 0, key.size());
    fillBuffer(extra.data(), 0, extra.size());
}

CryptoKey::CryptoKey(const KeyMaterial& material) {
    value_.type = material.type;
    std::copy(material.key.begin(), material.key.end(), value_.key.begin());
    value_.keyLength = static_cast<uint32_t>(material.key.size());
    std::copy(material.extra.begin(), material.extra.end(), value_.extra.begin());
    value_.extraLength = static_cast<uint32_t>(material.extra.size());
    value_.byteCounter = material.initialCount;
    value_.parameter = material.parameter;
}

// The key bytes go with value_, wiped by its destructor.
CryptoKey::~CryptoKey() = default;

// The flag stored by the previous call decides what happens to these bytes; the new flag takes
// effect from the next call. With counting off, count(100, false) sets the counter to 0 and a
// following count(50, false) brings it to 50.
void CryptoKey::count(uint64_t bytes, bool counterOff) {
    if (bytes != 0) {
        value_.byteCounter = value_.counterOff ? 0 : value_.byteCounter + bytes;
    }
    value_.counterOff = counterOff;
}

Result<CryptoHandle> KeyRegistry::add(const KeyMaterial& material) {
    // A longer value would not fit a copy's arrays.
    if (material.key.size() > kKeyCapacity || material.extra.size() > kKeyCapacity) {
        return kCoreBadArgument;
    }
    std::unique_ptr<CryptoKey> key = makeNothrow<CryptoKey>(material);
    if (key == nullptr) {
        return kCoreNoMemory;
    }
    try {
        // Taken only after the key is built, so copying the material doesn't hold up other
        // callers. If the map can't grow, the unique_ptr still frees the key.
        const std::lock_guard lock(mutex_);
        const CryptoHandle handle = takeHandleNumber();
        keys_.emplace(handle, std::move(key));
        return handle;
    } catch (const std::bad_alloc&) {
        return kCoreNoMemory;
    }
}

// The callback runs under a mutex that is not recursive, so it must not call back into the
// registry. Its result is returned by value and stays usable after the unlock.
template <typename Read>
auto KeyRegistry::read(CryptoHandle handle, Read&& read) const
    -> std::optional<decltype(read(std::declval<const CryptoKey&>()))> {
    const std::lock_guard lock(mutex_);
    const auto found = keys_.find(handle);
    if (found == keys_.end()) {
        return std::nullopt;
    }
    return read(*found->second);
}

std::optional<KeyCopy> KeyRegistry::copy(CryptoHandle handle) const {
    return read(handle, [](const CryptoKey& key) { return key.copy(); });
}

std::optional<KeyCounter> KeyRegistry::counter(CryptoHandle handle) const {
    return read(handle, [](const CryptoKey& key) { return key.counter(); });
}

template <typename Change>
Status KeyRegistry::change(CryptoHandle handle, Change&& change) {
    const std::lock_guard lock(mutex_);
    const auto found = keys_.find(handle);
    if (found == keys_.end()) {
        return kCoreUnknownKey;
    }
    change(*found->second);
    return kStatusOk;
}

Status KeyRegistry::addReference(CryptoHandle handle) {
    return change(handle, [](CryptoKey& key) { key.changeReferences(1); });
}

Status KeyRegistry::releaseReference(CryptoHandle handle) {
    return change(handle, [](CryptoKey& key) { key.changeReferences(-1); });
}

Status KeyRegistry::count(CryptoHandle handle, uint64_t bytes, bool counterOff) {
    return change(handle, [&](CryptoKey& key) { key.count(bytes, counterOff); });
}

Status KeyRegistry::remove(CryptoHandle handle) {
    // Declared outside the locked block so that the key outlives the lock.
    std::unique_ptr<CryptoKey> removed;
    {
        const std::lock_guard lock(mutex_);
        const auto found = keys_.find(handle);
        if (found == keys_.end()) {
            return kCoreUnknownKey;
        }
        if (found->second->referenced()) {
            return kCoreKeyInUse;
        }
        removed = std::move(found->second);
        keys_.erase(found);
    }
    // Wiped by its destructor outside the lock.
    return kStatusOk;
}

void KeyRegistry::releaseAll() {
    // clear() would keep the buckets: the registry is never torn down with
    // the statics, and a module unloaded after C_Finalize would leave them
    // unreachable.
    std::unordered_map<CryptoHandle, std::unique_ptr<CryptoKey>> released;
    // Declared after released, so it is destroyed first: the mutex is free again before the keys
    // are wiped and freed.
    const std::lock_guard lock(mutex_);
    released.swap(keys_);
}

KeyRegistry& keyRegistry() {
    return moduleWide<KeyRegistry>();
}

KeyReference::KeyReference(CryptoHandle handle) : handle_(handle) {
    if (handle_ != 0) {
        keyRegistry().addReference(handle_);
    }
}

// Takes over the other's reference without touching the key's count. Without the self check,
// moving an object onto itself would drop its reference.
KeyReference& KeyReference::operator=(KeyReference&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, 0);
    }
    return *this;
}

void KeyReference::release() noexcept {
    if (handle_ != 0) {
        // The handle is zeroed before the call, so a second release does nothing.
        keyRegistry().releaseReference(std::exchange(handle_, 0));
    }
}

}  // namespace kamvo
