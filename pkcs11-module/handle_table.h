#pragma once

#include <cstdint>

// The chained hash table of the module: 32-bit keys (handles, attribute
// types) to pointers it does not own. Sessions, session and token objects
// and the attribute map are kept in such tables. A table has no lock of its
// own; it is used under its owner's lock. Every operation answers a CKR
// value.
namespace kamvo {

struct HandleTableNode {
    void* value;
    uint32_t key;
    uint32_t bucket;
    HandleTableNode* next;
};

struct HandleTable {
    uint32_t bucketCount;
    uint32_t entryCount;
    HandleTableNode** buckets;
};

struct HandleTableIterator {
    HandleTable* table;  // null once the walk is over
    HandleTableNode* node;
};

inline constexpr uint32_t kSmallTableBuckets = 20;
inline constexpr uint32_t kAttributeMapBuckets = 108;

unsigned long handleTableCreate(HandleTable** cell, uint32_t bucketCount);
unsigned long handleTableDestroy(HandleTable** cell);
unsigned long handleTableInsert(HandleTable* table, uint32_t key, void* value);
unsigned long handleTableFind(const HandleTable* table, uint32_t key, void** value);
unsigned long handleTableContains(const HandleTable* table, uint32_t key);
unsigned long handleTableRemove(HandleTable* table, uint32_t key);

// Walk: begin; while valid: get, work, next (or remove through the
// iterator); free. Removing through the table during a walk is not allowed.
unsigned long handleTableIterBegin(HandleTable* table, HandleTableIterator** iterator);
bool handleTableIterValid(const HandleTableIterator* iterator);
unsigned long handleTableIterGet(const HandleTableIterator* iterator, uint32_t* key, void** value);
unsigned long handleTableIterNext(HandleTableIterator* iterator);
unsigned long handleTableIterRemove(HandleTableIterator* iterator);
unsigned long handleTableIterFree(HandleTableIterator* iterator);

// The module-wide object handle counter: incremented atomically, the new
// value masked to 30 bits.
uint32_t nextObjectHandle();
// For tests: sets the counter.
void setObjectHandleCounter(uint32_t value);

}  // namespace kamvo
