#include "pkcs11-module/core/service_handles.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "pkcs11-module/core/never_destroyed.h"
#include "pki/crypto/secure_wipe.h"

namespace kamvo {

namespace {

std::atomic<uint32_t> handleCounter{1};

// Numbers are unique across the lists, so one map serves all five; an entry
// remembers its list.
using Registry = LockedEntries<RegistryEntry>;

Registry& registry() {
    return moduleWide<Registry>();
}

}  // namespace

CryptoHandle takeHandleNumber() {
    return handleCounter.fetch_add(1);
}

uint32_t fillBuffer(void* buffer, uint8_t value, size_t length) {
    if (value == 0) {
        icrypto::wipeMemory(buffer, length);
    } else if (buffer != nullptr) {
        std::memset(buffer, value, length);
    }
    return 0;
}

CryptoHandle* registryAdd(uint32_t list, ServiceObject object) {
    if (list >= kRegistryListCount) {
        return nullptr;
    }
    std::unique_ptr<RegistryEntry> entry = makeNothrow<RegistryEntry>();
    if (entry == nullptr) {
        return nullptr;
    }
    try {
        entry->list = list;
        entry->object = std::move(object);
        CryptoHandle* cell = &entry->handle;
        Registry& all = registry();
        const std::lock_guard lock(all.mutex);
        entry->handle = takeHandleNumber();
        all.entries.emplace(entry->handle, std::move(entry));
        return cell;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

Status registryFind(uint32_t list, CryptoHandle handle, RegistryEntry** entry) {
    Registry& all = registry();
    const std::lock_guard lock(all.mutex);
    const auto found = all.entries.find(handle);
    if (found == all.entries.end() || found->second->list != list) {
        *entry = nullptr;
        return kCoreBadHandle;
    }
    *entry = found->second.get();
    return kCoreOk;
}

std::unique_ptr<RegistryEntry> registryTake(uint32_t list, CryptoHandle handle) {
    Registry& all = registry();
    const std::lock_guard lock(all.mutex);
    const auto found = all.entries.find(handle);
    if (found == all.entries.end() || found->second->list != list) {
        return nullptr;
    }
    std::unique_ptr<RegistryEntry> taken = std::move(found->second);
    all.entries.erase(found);
    return taken;
}

void registryReleaseAll() {
    registry().releaseAll();
}

}  // namespace kamvo
