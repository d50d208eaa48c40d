#pragma once

#include <new>

#include "pki/crypto/secure_wipe.h"

// The flat layers keep their state in heap records, many of which hold keys.
// These allocate such records without letting an exception out, and wipe
// them before their memory goes back.
namespace icrypto {

// A record as its type constructs it; null when memory runs out.
template <typename Record>
Record* newRecord() noexcept {
    return new (std::nothrow) Record{};
}

// Wipes and frees a record; null is left alone.
template <typename Record>
void freeRecord(Record* record) noexcept {
    if (record == nullptr) {
        return;
    }
    record->~Record();
    wipeMemory(record, sizeof(Record));
    ::operator delete(record);
}

}  // namespace icrypto
