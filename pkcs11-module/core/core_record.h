#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "pkcs11-module/core/owned_record.h"
#include "pkcs11-module/core/service_handles.h"
#include "pkcs11-module/core/status.h"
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

}  // namespace kamvo
