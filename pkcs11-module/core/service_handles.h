#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "pkcs11-module/core/owned_record.h"
#include "pkcs11-module/core/status.h"

// The service handles of the crypto core: the five typed registries that map
// handle numbers to the context records of its services, kept as one owned
// map behind one mutex, and the one counter that numbers every handle of the
// core.
namespace kamvo {

using CryptoHandle = uint32_t;

// List indexes.
inline constexpr uint32_t kRandomList = 0;
inline constexpr uint32_t kCipherList = 1;
inline constexpr uint32_t kDigestList = 2;
inline constexpr uint32_t kMacList = 3;
inline constexpr uint32_t kPublicKeyList = 4;
inline constexpr uint32_t kRegistryListCount = 5;

// The context record a service keeps under a handle. Each service's record
// derives from it, so the registry frees a record as what it is; the list
// of the handle tells the service which record it finds.
class ServiceContext {
public:
    virtual ~ServiceContext() = default;
};

using ServiceObject = std::unique_ptr<ServiceContext>;

struct RegistryEntry {
    // Callers hold the address of this number as the service handle; it
    // lives as long as the entry.
    CryptoHandle handle = 0;
    uint32_t list = 0;
    ServiceObject object;
    CryptoHandle keyHandle = 0;  // the bound key, holding one reference; 0 when none
};

// Entries owned by handle number behind one mutex.
template <typename Entry>
struct LockedEntries {
    std::mutex mutex;
    std::unordered_map<CryptoHandle, std::unique_ptr<Entry>> entries;

    // Frees every entry and the map's own memory (clear keeps the buckets):
    // the table is never torn down with the statics, and a module that is
    // unloaded after C_Finalize would leave them unreachable.
    void releaseAll() {
        std::unordered_map<CryptoHandle, std::unique_ptr<Entry>> released;
        {
            const std::lock_guard lock(mutex);
            released.swap(entries);
        }
    }
};

// The next handle number; numbers start at 1 and are never reused.
CryptoHandle takeHandleNumber();

// Writes value into length bytes; with 0 it is the wipe that the compiler
// may not drop. Returns 0.
uint32_t fillBuffer(void* buffer, uint8_t value, size_t length);

// An entry for the object under a new number in list 0..4: the address of
// its handle number, or null (the object freed) when memory runs out or the
// list is unknown.
CryptoHandle* registryAdd(uint32_t list, ServiceObject object);
// The entry stays registered; the caller uses it after the lock is released
// (a handle is used by one caller at a time). 0x80000002 for a number that
// is unknown or belongs to another list.
Status registryFind(uint32_t list, CryptoHandle handle, RegistryEntry** entry);
// Takes the entry out: the caller's to release, or null when the number is
// unknown or belongs to another list.
std::unique_ptr<RegistryEntry> registryTake(uint32_t list, CryptoHandle handle);
// Frees every entry and the registry's memory; for C_Finalize, once no call
// is inside the module. Numbers still are not reused.
void registryReleaseAll();

}  // namespace kamvo
