/*
 * Creates, frees and replaces the cache that hangs on a card channel, storing the matching release
 * function beside it.
 */
#include "pkcs11-module/card_cache.h"

#include <new>

namespace kamvo {

void freeCardCache(CardCache* cache) {
    if (cache == nullptr) {
        return;
    }
    // The cache owns these arrays through plain pointers, so they have to go before the cache that
    // leads to them.
    for (CachedKey& key : cache->keys) {
        delete[] key.attributes;
    }
    for (CachedDataObject& object : cache->dataObjects) {
        delete[] object.content;
    }
    delete cache;
}

ModuleStatus ensureCardCache(CardChannel* channel) {
    if (channel == nullptr) {
        return kStatusMissing;
    }
    // An existing cache is kept with its contents; only a missing one is allocated.
    if (channel->cache == nullptr) {
        channel->cache = new (std::nothrow) CardCache{};
        if (channel->cache == nullptr) {
            return kStatusNoMemory;
        }
        channel->cacheRelease = freeCardCache;
    }
    return kStatusOk;
}

ModuleStatus resetCardCache(CardChannel* channel) {
    if (channel == nullptr) {
        return kStatusMissing;
    }
    freeCardCache(channel->cache);
    // Cleared before the call below, which would otherwise take the freed cache for a live one.
    channel->cache = nullptr;
    return ensureCardCache(channel);
}

}  // namespace kamvo
