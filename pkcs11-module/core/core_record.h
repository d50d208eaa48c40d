#pragma once

#include <cstdint>

#include "pki/crypto/tagged_record.h"

// The records the HMAC and RSA code keep start with a tag word naming their
// kind and carry a ready flag; these allocate and release such records
// without letting an exception out.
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

}  // namespace kamvo
