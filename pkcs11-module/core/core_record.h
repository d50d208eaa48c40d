#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "pkcs11-module/core/service_handles.h"
#include "pki/crypto/tagged_record.h"

// Every context record of the core starts with a tag word naming its kind
// and carries a ready flag; these allocate and release such records without
// letting an exception out.
namespace kamvo {

// A new record with its tag set and ready 0; null when memory runs out.
template <typename Record>
Record* newRecord(uint32_t tag) noexcept {
    return icrypto::newTaggedRecord<Record>(tag);
}

// Wipes and frees a record that carries its own tag; anything else is left.
template <typename Record>
void freeRecord(Record* record, uint32_t tag) noexcept {
    icrypto::freeTaggedRecord(record, tag);
}

template <typename Record>
bool isReady(const Record* record, uint32_t tag) noexcept {
    return record != nullptr && record->tag == tag && record->ready == 1;
}

// A record owned from the moment it is made: its kind's Free wipes and
// releases it whichever way its owner goes.
template <auto Free>
struct RecordFree {
    template <typename Record>
    void operator()(Record* record) const noexcept {
        Free(record);
    }
};

template <typename Record, auto Free>
using RecordPtr = std::unique_ptr<Record, RecordFree<Free>>;

// The record kind a New function makes.
template <auto New>
using RecordOf = std::remove_pointer_t<decltype(New())>;

// A record made by New and readied by init (a callable taking the record),
// or the status that stopped it; nothing is left allocated on a failure.
template <auto New, auto Free, typename Init>
Result<RecordPtr<RecordOf<New>, Free>> makeRecord(Init&& init) {
    RecordPtr<RecordOf<New>, Free> record(New());
    if (record == nullptr) {
        return kCoreNoMemory;
    }
    if (const Status status = init(record.get()); status != kCoreOk) {
        return status;
    }
    return record;
}

// An object of one of the core's context interfaces, owned as the interface.
template <typename Interface, typename Made, typename... Args>
Result<std::unique_ptr<Interface>> makeOwned(Args&&... args) {
    std::unique_ptr<Interface> made = makeNothrow<Made>(std::forward<Args>(args)...);
    if (made == nullptr) {
        return kCoreNoMemory;
    }
    return made;
}

template <typename Entry>
CryptoHandle* newServiceHandle(uint32_t list) noexcept {
    std::unique_ptr<Entry> entry = makeNothrow<Entry>();
    if (entry == nullptr) {
        return nullptr;
    }
    return registryAdd(list, std::move(entry));
}

// The handle's entry in the list, or null with the status why (0x80000002
// for a null or unknown handle).
inline RegistryEntry* findServiceNode(uint32_t list, CryptoHandle* handle,
                                      Status& status) noexcept {
    if (handle == nullptr) {
        status = kCoreBadHandle;
        return nullptr;
    }
    RegistryEntry* node = nullptr;
    status = registryFind(list, *handle, &node);
    return status == kCoreOk ? node : nullptr;
}

// Takes the handle's entry out of the list and lets release drop what the
// entry does not own (its key reference); the entry, its record and the
// handle number go with it. A null or unknown handle is left alone.
template <typename Release>
void destroyServiceHandle(uint32_t list, CryptoHandle* handle, Release release) noexcept {
    if (handle == nullptr) {
        return;
    }
    const std::unique_ptr<RegistryEntry> node = registryTake(list, *handle);
    if (node != nullptr) {
        release(node.get());
    }
}

}  // namespace kamvo
