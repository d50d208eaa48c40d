#include "pkcs11-module/handle_table.h"

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <new>

namespace kamvo {
namespace {

std::atomic<uint32_t> objectHandleCounter{0};

HandleTableNode* firstNodeFrom(const HandleTable* table, uint32_t bucket) {
    for (; bucket < table->bucketCount; ++bucket) {
        if (table->buckets[bucket] != nullptr) {
            return table->buckets[bucket];
        }
    }
    return nullptr;
}

HandleTableNode* findNode(const HandleTable* table, uint32_t key) {
    for (HandleTableNode* node = table->buckets[key % table->bucketCount]; node != nullptr;
         node = node->next) {
        if (node->key == key) {
            return node;
        }
    }
    return nullptr;
}

}  // namespace

unsigned long handleTableCreate(HandleTable** cell, uint32_t bucketCount) {
    if (cell == nullptr || *cell != nullptr || bucketCount == 0) {
        return CKR_GENERAL_ERROR;
    }
    auto* table = new (std::nothrow) HandleTable{bucketCount, 0, nullptr};
    if (table == nullptr) {
        return CKR_HOST_MEMORY;
    }
    table->buckets = new (std::nothrow) HandleTableNode*[bucketCount]();
    if (table->buckets == nullptr) {
        delete table;
        return CKR_HOST_MEMORY;
    }
    *cell = table;
    return CKR_OK;
}

unsigned long handleTableDestroy(HandleTable** cell) {
    if (cell == nullptr || *cell == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    HandleTable* table = *cell;
    for (uint32_t bucket = 0; bucket < table->bucketCount; ++bucket) {
        HandleTableNode* node = table->buckets[bucket];
        while (node != nullptr) {
            HandleTableNode* next = node->next;
            delete node;
            node = next;
        }
    }
    delete[] table->buckets;
    delete table;
    *cell = nullptr;
    return CKR_OK;
}

unsigned long handleTableInsert(HandleTable* table, uint32_t key, void* value) {
    if (table == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    if (HandleTableNode* node = findNode(table, key)) {
        node->value = value;
        return CKR_OK;
    }
    const uint32_t bucket = key % table->bucketCount;
    auto* node = new (std::nothrow) HandleTableNode{value, key, bucket, nullptr};
    if (node == nullptr) {
        return CKR_HOST_MEMORY;
    }
    HandleTableNode** tail = &table->buckets[bucket];
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = node;
    ++table->entryCount;
    return CKR_OK;
}

unsigned long handleTableFind(const HandleTable* table, uint32_t key, void** value) {
    if (table == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    const HandleTableNode* node = findNode(table, key);
    if (node == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (value != nullptr) {
        *value = node->value;
    }
    return CKR_OK;
}

unsigned long handleTableContains(const HandleTable* table, uint32_t key) {
    return handleTableFind(table, key, nullptr);
}

unsigned long handleTableRemove(HandleTable* table, uint32_t key) {
    if (table == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    for (HandleTableNode** link = &table->buckets[key % table->bucketCount]; *link != nullptr;
         link = &(*link)->next) {
        if ((*link)->key == key) {
            HandleTableNode* node = *link;
            *link = node->next;
            delete node;
            --table->entryCount;
            return CKR_OK;
        }
    }
    return CKR_ARGUMENTS_BAD;
}

unsigned long handleTableIterBegin(HandleTable* table, HandleTableIterator** iterator) {
    if (iterator == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    *iterator = nullptr;
    if (table == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    HandleTableNode* first = firstNodeFrom(table, 0);
    if (first == nullptr) {
        return CKR_OK;
    }
    *iterator = new (std::nothrow) HandleTableIterator{table, first};
    return *iterator == nullptr ? CKR_HOST_MEMORY : CKR_OK;
}

bool handleTableIterValid(const HandleTableIterator* iterator) {
    return iterator != nullptr && iterator->table != nullptr && iterator->node != nullptr;
}

unsigned long handleTableIterGet(const HandleTableIterator* iterator, uint32_t* key, void** value) {
    if (!handleTableIterValid(iterator)) {
        return CKR_GENERAL_ERROR;
    }
    if (key != nullptr) {
        *key = iterator->node->key;
    }
    if (value != nullptr) {
        *value = iterator->node->value;
    }
    return CKR_OK;
}

unsigned long handleTableIterNext(HandleTableIterator* iterator) {
    if (!handleTableIterValid(iterator)) {
        return CKR_GENERAL_ERROR;
    }
    HandleTableNode* next = iterator->node->next;
    if (next == nullptr) {
        next = firstNodeFrom(iterator->table, iterator->node->bucket + 1);
    }
    iterator->node = next;
    if (next == nullptr) {
        iterator->table = nullptr;
    }
    return CKR_OK;
}

unsigned long handleTableIterRemove(HandleTableIterator* iterator) {
    if (!handleTableIterValid(iterator)) {
        return CKR_GENERAL_ERROR;
    }
    HandleTable* table = iterator->table;
    const uint32_t key = iterator->node->key;
    handleTableIterNext(iterator);
    return handleTableRemove(table, key);
}

unsigned long handleTableIterFree(HandleTableIterator* iterator) {
    delete iterator;
    return CKR_OK;
}

uint32_t nextObjectHandle() {
    return (objectHandleCounter.fetch_add(1) + 1) & 0x3FFFFFFF;
}

void setObjectHandleCounter(uint32_t value) {
    objectHandleCounter.store(value);
}

}  // namespace kamvo
