/*
 * Keeps what was read from a card in a cache owned by its CardChannel, so that later lookups can
 * skip the card. The writers create the cache on demand through ensureCardCache and fill fixed
 * slots, addressed directly by key index or object number. The lookups never allocate and hand out
 * pointers into those slots, which stay usable only until the entry is replaced or forgotten, or
 * the cache reset. A slot counts as present only once its valid flag is set.
 */
#include "pkcs11-module/card/card_cache.h"

#include <cstring>
#include <new>

#include "pkcs11-module/core/owned_record.h"

namespace kamvo {

void CardCacheRelease::operator()(CardCache* cache) const noexcept {
    // The braced temporary takes ownership and deletes the cache at the end of the statement. It
    // has to happen here, where CardCache is a complete type; the channel header only declares it.
    std::unique_ptr<CardCache>{cache};
}

Status ensureCardCache(CardChannel* channel) {
    if (channel == nullptr) {
        return kModuleMissing;
    }
    if (channel->cache == nullptr) {
        // release() hands the bare pointer to an owner whose deleter is CardCacheRelease.
        channel->cache.reset(makeNothrow<CardCache>().release());
        if (channel->cache == nullptr) {
            return kModuleNoMemory;
        }
    }
    return kStatusOk;
}

Status resetCardCache(CardChannel* channel) {
    if (channel == nullptr) {
        return kModuleMissing;
    }
    channel->cache.reset();
    return ensureCardCache(channel);
}

}  // namespace kamvo

namespace kamvo {
namespace {

// Both limits must stay within the array sizes in CardCache, as they are the bounds checks made
// before indexing.
constexpr uint32_t kCachedKeys = 110;
constexpr uint32_t kCachedDataObjects = 255;

// Puts a copy of the bytes in place of what the cache held there; the old
// content stays when memory runs out.
Status replaceWithCopy(std::unique_ptr<uint8_t[]>& content, uint32_t& contentLength,
                       const uint8_t* data, uint32_t length) {
    // An empty value still gets a one-byte buffer, so content is non-null and a length of 0 marks
    // it as empty. The old buffer is freed only after the copy is done.
    std::unique_ptr<uint8_t[]> copy = makeNothrowBuffer(length == 0 ? 1 : length);
    if (copy == nullptr) {
        return kModuleNoMemory;
    }
    if (length != 0) {
        std::memcpy(copy.get(), data, length);
    }
    content = std::move(copy);
    contentLength = length;
    return kStatusOk;
}

}  // namespace

Status cacheKeyInfo(CardChannel* channel, uint32_t index, uint32_t algorithm, uint32_t usage,
                    uint32_t fileSize) {
    // An index without a slot is no error: caching is optional, and the lookup will answer null.
    if (index >= kCachedKeys) {
        return kStatusOk;
    }
    const Status status = ensureCardCache(channel);
    if (status != kStatusOk) {
        return status;
    }
    CachedKey& key = channel->cache->keys[index];
    key.valid = 1;
    key.algorithm = algorithm;
    key.usage = usage;
    key.fileSize = fileSize;
    return kStatusOk;
}

Status cacheKeyAttributes(CardChannel* channel, uint32_t index, std::span<const uint8_t> data) {
    if (index >= kCachedKeys) {
        return kStatusOk;
    }
    const Status status = ensureCardCache(channel);
    if (status != kStatusOk) {
        return status;
    }
    CachedKey& key = channel->cache->keys[index];
    // The valid flag is left alone here, so cachedKey shows these attributes only once
    // cacheKeyInfo has marked the entry.
    return replaceWithCopy(key.attributes, key.attributesLength, data.data(),
                           static_cast<uint32_t>(data.size()));
}

Status cacheDataObject(CardChannel* channel, uint32_t number, std::span<const uint8_t> data) {
    if (number == 0 || number >= kCachedDataObjects || data.empty()) {
        return kStatusOk;
    }
    const Status status = ensureCardCache(channel);
    if (status != kStatusOk) {
        return status;
    }
    CachedDataObject& object = channel->cache->dataObjects[number];
    const Status copied = replaceWithCopy(object.content, object.length, data.data(),
                                          static_cast<uint32_t>(data.size()));
    // When the copy fails, an earlier entry keeps its flag along with its old content.
    if (copied == kStatusOk) {
        object.valid = 1;
    }
    return copied;
}

void forgetKey(CardChannel* channel, uint32_t index) {
    if (channel == nullptr || channel->cache == nullptr || index >= kCachedKeys) {
        return;
    }
    // Assigning an empty entry frees the attribute copy and clears valid in one step.
    channel->cache->keys[index] = CachedKey{};
}

void forgetDataObject(CardChannel* channel, uint32_t number) {
    if (channel == nullptr || channel->cache == nullptr || number >= kCachedDataObjects) {
        return;
    }
    channel->cache->dataObjects[number] = CachedDataObject{};
}

const CachedKey* cachedKey(const CardChannel* channel, uint32_t index) {
    if (channel == nullptr || channel->cache == nullptr || index >= kCachedKeys ||
        channel->cache->keys[index].valid == 0) {
        return nullptr;
    }
    return &channel->cache->keys[index];
}

const CachedDataObject* dataObjectCached(const CardChannel* channel, uint32_t number) {
    if (channel == nullptr || channel->cache == nullptr || number == 0 ||
        number >= kCachedDataObjects || channel->cache->dataObjects[number].valid == 0) {
        return nullptr;
    }
    return &channel->cache->dataObjects[number];
}

}  // namespace kamvo
