#pragma once

#include <cstdint>
#include <memory>
#include <new>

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

// A context made and initialised, or the status that stopped it (then
// nothing is left allocated): the first step of every service binding.
template <typename Context, typename... Args>
Status makeInitialisedContext(Context* (*create)(), Status (*init)(Context*, Args...),
                              void (*release)(Context*), Context*& made, Args... args) {
    Context* context = create();
    if (context == nullptr) {
        return kCoreNoMemory;
    }
    const Status status = init(context, args...);
    if (status != kCoreOk) {
        release(context);
        return status;
    }
    made = context;
    return kCoreOk;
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
