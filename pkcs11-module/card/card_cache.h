#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "pkcs11-module/card/card_channel.h"

// The per-card cache that spares the card repeated reads: key information
// and attribute-file copies per key index, data-object copies per number.
// It hangs on its channel and is freed with it; it is emptied at logout and
// after a user-PIN state reset so that private data are read again.
namespace kamvo {

struct CachedKey {
    uint32_t valid;
    uint32_t algorithm;
    uint32_t usage;
    std::unique_ptr<uint8_t[]> attributes;
    uint32_t attributesLength;
    uint32_t fileSize;
};

struct CachedDataObject {
    uint32_t valid;
    std::unique_ptr<uint8_t[]> content;
    uint32_t length;
};

struct CardCache {
    CachedKey keys[110];
    CachedDataObject dataObjects[255];
};

// Hangs a zeroed cache on the channel when it has none.
Status ensureCardCache(CardChannel* channel);
// Frees the channel's cache with every copy and hangs a fresh one on it.
Status resetCardCache(CardChannel* channel);

}  // namespace kamvo

namespace kamvo {

struct KeyInfo;

// The cache's routines; each first hangs a cache on the channel. Index 110
// and number 255 (and numbers 0) are never cached.
Status cacheKeyInfo(CardChannel* channel, uint32_t index, uint32_t algorithm, uint32_t usage,
                    uint32_t fileSize);
Status cacheKeyAttributes(CardChannel* channel, uint32_t index, std::span<const uint8_t> data);
Status cacheDataObject(CardChannel* channel, uint32_t number, std::span<const uint8_t> data);
void forgetKey(CardChannel* channel, uint32_t index);
void forgetDataObject(CardChannel* channel, uint32_t number);
// The cached entries, or null.
const CachedKey* cachedKey(const CardChannel* channel, uint32_t index);
const CachedDataObject* dataObjectCached(const CardChannel* channel, uint32_t number);

}  // namespace kamvo
