/*
 * Carries out key and data-object operations as sequences of card commands on one channel, grouped
 * by inTransaction. Steps hand work to each other through the card's current selection: a helper
 * selects a DF or file, and the next command acts on whatever is selected, so the order of calls
 * matters and a switch between the key DF and the object DF must be followed by a new select.
 * Results are also put in the card cache, which keyInfo, readKeyAttributes and readDataObject
 * consult before sending a command. Deleting a key or data object drops its cache entry once the
 * card steps have succeeded.
 */
#include <algorithm>
#include <cstring>

#include "pkcs11-module/card/apdu_commands.h"
#include "pkcs11-module/card/card_cache.h"
#include "pkcs11-module/card/kamvo_applet.h"

// The applet's keys and objects: the key pairs in the key files 00 xx of the
// key DF, one attribute file C0 xx per key and the data-object files D1 n of
// the object DF.
namespace kamvo {
namespace {

constexpr uint8_t kPublicKeyTemplate[] = {0xA6, 0x02, 0x94, 0x00};
constexpr uint8_t kAttributeFileHigh = 0xC0;
constexpr uint8_t kDataObjectHigh = 0xD1;

// The security attributes of a file the module creates: reading a private
// one needs the user PIN.
void securityAttributes(bool isPrivate, uint8_t* out) {
    // Just the fourth byte depends on isPrivate: a private file gets 05 FF 05 05 05 FF, a public
    // one 05 FF 05 00 05 FF. The caller's buffer must hold six bytes.
    const uint8_t attributes[6] = {0x05, 0xFF, 0x05, static_cast<uint8_t>(isPrivate ? 0x05 : 0x00),
                                   0x05, 0xFF};
    std::memcpy(out, attributes, sizeof attributes);
}

// The bound is inclusive, so the loop in generateKeyPair also runs up to and including
// kMaxKeyIndex.
bool validIndex(uint32_t index) {
    return index <= kMaxKeyIndex;
}

// The number must fit the low byte: 1 gives D101 and 255 gives D1FF, while 256 would spill into
// the high byte. Callers keep it within 1 to 255.
uint16_t dataObjectFid(uint32_t number) {
    return static_cast<uint16_t>(kDataObjectHigh << 8 | number);
}

}  // namespace

// Runs work with the key DF selected and inside one transaction, so that selection holds for the
// first command work sends. A bad index is refused before the transaction starts, and work is
// skipped when the select fails.
template <typename Work>
Status KamvoApplet::inKeyDf(uint32_t index, Work&& work) {
    if (!validIndex(index)) {
        return kAppletBadIndex;
    }
    return inTransaction(&channel_, [&] {
        const Status status = selectKeyDf();
        return status != kStatusOk ? status : work();
    });
}

// Leaves the attribute file selected on success and the object DF as the place of the search on a
// miss. The not-found status is translated for the file select alone; an error from selecting the
// DF is returned as it came, so kAppletNoAttributeFile means that the file itself is absent.
Status KamvoApplet::selectAttributeFile(uint32_t index) {
    const Status status = selectObjectDf();
    if (status != kStatusOk) {
        return status;
    }
    const Status selected = selectInCurrent(kAttributeFileHigh, keyFid(index), nullptr);
    return selected == kSwFileNotFound ? kAppletNoAttributeFile : selected;
}

// Inverts selectAttributeFile: finding the file is the failure and missing it is the success;
// other errors pass through. createKeyAttributes relies on the object DF having been selected here
// when it creates the file next.
Status KamvoApplet::attributeFileFree(uint32_t index) {
    const Status status = selectAttributeFile(index);
    if (status == kStatusOk) {
        return kAppletExists;
    }
    return status == kAppletNoAttributeFile ? kStatusOk : status;
}

// An index is free when no key file there reports itself present and no attribute file exists for
// it. Both are checked because a leftover attribute file would otherwise be taken for the new
// key's. The check ends in the object DF, so the caller has to select the key DF again.
Status KamvoApplet::keySlotFree(uint32_t index) {
    Status status = selectKeyDf();
    if (status != kStatusOk) {
        return status;
    }
    CardReply fcp;
    status = selectInCurrent(0x00, keyFid(index), &fcp);
    if (status == kStatusOk) {
        uint32_t present = 0;
        // An existing key file blocks the index just when tag 0x8B reads 0x01. With another value,
        // or without the tag, the check goes on to the attribute file.
        const Status read = fcpByte(fcp.data, fcp.length, 0x8B, &present);
        if (read == kStatusOk && present == 0x01) {
            return kAppletExists;
        }
    } else if (status != kSwFileNotFound) {
        return status;
    }
    return attributeFileFree(index);
}

// Creates the file in the current DF, so the object DF must be selected beforehand. The activate
// command names no file and acts on the one just created, which the callers then fill through
// updateCurrentFile. The size is narrowed to 16 bits; callers limit it to kMaxDataObjectSize
// first.
Status KamvoApplet::createActiveFile(uint16_t fid, size_t size, bool isPrivate) {
    uint8_t attributes[6];
    securityAttributes(isPrivate, attributes);
    Status status = apduCreateFile(&channel_, fid, static_cast<uint16_t>(size), attributes);
    return status != kStatusOk ? status : apduActivateFile(&channel_);
}

// A file that is not there counts as deleted, so a repeated delete succeeds. The selection moves
// to the object DF, and the caller must already hold the transaction.
Status KamvoApplet::deleteObjectDfFile(uint8_t high, uint8_t low) {
    Status status = selectObjectDf();
    if (status == kStatusOk) {
        status = selectInCurrent(high, low, nullptr);
        if (status == kStatusOk) {
            status = apduDeleteFile(&channel_);
        } else if (status == kSwFileNotFound) {
            status = kStatusOk;
        }
    }
    return status;
}

// Leaves the file selected, so the caller can read, write or delete it without naming it again.
// The size is taken from the FCP that the select returns.
Status KamvoApplet::selectObjectDfFile(uint16_t fid, uint32_t* size) {
    Status status = selectObjectDf();
    CardReply fcp;
    if (status == kStatusOk) {
        status = selectInCurrent(static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid), &fcp);
    }
    return status != kStatusOk ? status : fcpFileSize(fcp.data, fcp.length, size);
}

// Select and read share one transaction because readCurrentFile depends on the selection made just
// before it.
Status KamvoApplet::readObjectDfFile(uint16_t fid, Bytes* content) {
    return inTransaction(&channel_, [&] {
        uint32_t size = 0;
        Status status = selectObjectDfFile(fid, &size);
        if (status == kStatusOk) {
            status = readCurrentFile(&channel_, size, content);
        }
        return status;
    });
}

// Uses the lowest free index. An index whose check fails for whatever reason is passed over, so
// kModuleNoMemory means that no index could be shown to be free. Once one is chosen, a failing
// generate command ends the search instead of trying the next index.
Status KamvoApplet::generateKeyPair(const KeyPairRequest& request, uint32_t* index) {
    const bool sign = request.sign;
    const bool derive = request.derive;
    if (!sign && !derive) {
        return kAppletBadArgument;
    }
    return inTransaction(&channel_, [&] {
        for (uint32_t candidate = 0; candidate <= kMaxKeyIndex; ++candidate) {
            if (keySlotFree(candidate) != kStatusOk) {
                continue;
            }
            // keySlotFree has moved to the object DF while looking for the attribute file, and the
            // key has to be generated in the key DF.
            Status status = selectKeyDf();
            if (status == kStatusOk) {
                status = apduGenerateKey(&channel_, keyFid(candidate), request.isPrivate, sign,
                                         derive, request.mode);
            }
            if (status == kStatusOk) {
                *index = candidate;
                // Caches the usage in the form keyInfo reports it: 0x08 for signing, 0x20 for
                // derivation, 0x28 for both. The file size was not asked for, so keyInfo answers
                // kUnknownKeyFileSize while this entry stands.
                status =
                    cacheKeyInfo(&channel_, candidate, request.mode,
                                 (derive ? 0x20u : 0u) | (sign ? 0x08u : 0u), kUnknownKeyFileSize);
            }
            return status;
        }
        return kModuleNoMemory;
    });
}

// Returns the key bytes in the order the card sends them; readPublicKey reorders them for callers.
Status KamvoApplet::readCardPublicKey(uint32_t index, Bytes* key) {
    return inKeyDf(index, [&] {
        CardReply reply;
        const Status status = apduGenerateAsymmetricKeyPair(&channel_, 0x01, keyFid(index),
                                                            kPublicKeyTemplate, &reply);
        if (status == kStatusOk) {
            key->assign(reply.data, reply.data + reply.length);
        }
        return status;
    });
}

// The key is two coordinates of equal length, and each is reversed on its own. With 64 bytes, half
// is 32: bytes 0 to 31 are turned round, then bytes 32 to 63. Reversing the whole buffer at once
// would also swap the coordinates. An empty key gives half 0 and stays empty.
Status KamvoApplet::readPublicKey(uint32_t index, Bytes* key) {
    const Status status = readCardPublicKey(index, key);
    if (status != kStatusOk) {
        return status;
    }
    const auto half = static_cast<std::ptrdiff_t>(key->size() / 2);
    std::reverse(key->begin(), key->begin() + half);
    std::reverse(key->begin() + half, key->begin() + 2 * half);
    return kStatusOk;
}

Status KamvoApplet::sign(uint32_t index, std::span<const uint8_t> hash, Bytes* signature) {
    // inKeyDf checks the index too, but checking it here first means that a call with both a bad
    // index and a bad hash reports the index.
    if (!validIndex(index)) {
        return kAppletBadIndex;
    }
    // Hashes of 32 or 64 bytes are accepted; other lengths are refused before a command is sent.
    if (hash.data() == nullptr || (hash.size() != 32 && hash.size() != 64)) {
        return kAppletBadArgument;
    }
    return inKeyDf(index, [&] {
        // The order is fixed: restore the security environment, name the key in it, then compute
        // the signature. Restoring after the key was named would replace the environment that
        // holds the reference.
        Status status = apduMseRestore(&channel_, 0x00);
        if (status == kStatusOk) {
            // Tag, length and value of the key reference; for index 2 the value is 0x0A, the low
            // byte of that key's file.
            const uint8_t keyReference[] = {0x84, 0x01, keyFid(index)};
            status = apduMseSet(&channel_, 0x40, 0xB6, keyReference);
        }
        CardReply reply;
        if (status == kStatusOk) {
            status = apduPsoComputeSignature(&channel_, hash, &reply);
        }
        if (status == kStatusOk) {
            signature->assign(reply.data, reply.data + reply.length);
        }
        return status;
    });
}

// On success the secret is copied to the start of shared and sharedLength tells how many bytes are
// valid. On failure neither is written.
Status KamvoApplet::deriveKey(uint32_t index, std::span<const uint8_t> peerData,
                              std::span<uint8_t> shared, size_t* sharedLength) {
    return inKeyDf(index, [&] {
        CardReply reply;
        Status status = apduKeyAgreement(&channel_, keyFid(index), peerData, &reply);
        // An empty answer is no usable secret, and one longer than the caller's buffer would
        // overrun it in the copy below. Both are refused rather than truncated.
        if (status == kStatusOk && (reply.length == 0 || reply.length > shared.size())) {
            status = kAppletUnexpectedContent;
        }
        if (status == kStatusOk) {
            std::copy(reply.data, reply.data + reply.length, shared.begin());
            *sharedLength = reply.length;
        }
        std::memset(reply.data, 0, sizeof reply.data);
        return status;
    });
}

// A cached entry answers without card traffic. Otherwise the key file's FCP supplies the size, the
// usage (tag 0x86) and the algorithm (tag 0x8E), and the result is cached for the next call. The
// fields are filled one after the other, so after an error info may be partly written.
Status KamvoApplet::keyInfo(uint32_t index, KeyInfo* info) {
    // The cache holds valid indexes only, so an invalid one still ends in
    // inKeyDf's refusal.
    if (const CachedKey* cached = cachedKey(&channel_, index)) {
        *info = {cached->algorithm, cached->usage, cached->fileSize};
        return kStatusOk;
    }
    return inKeyDf(index, [&] {
        CardReply fcp;
        Status status = selectInCurrent(0x00, keyFid(index), &fcp);
        if (status == kStatusOk) {
            status = fcpFileSize(fcp.data, fcp.length, &info->fileSize);
        }
        if (status == kStatusOk) {
            status = fcpByte(fcp.data, fcp.length, 0x86, &info->usage);
        }
        if (status == kStatusOk) {
            status = fcpByte(fcp.data, fcp.length, 0x8E, &info->algorithm);
        }
        if (status == kStatusOk) {
            status = cacheKeyInfo(&channel_, index, info->algorithm, info->usage, info->fileSize);
        }
        return status;
    });
}

// Walks the files of the key DF and lists those that are key files with an FCP that parses. It
// also caches what it learns of each listed key, so a later keyInfo needs no command.
Status KamvoApplet::listKeys(std::vector<KeyListEntry>* entries) {
    entries->clear();
    return inTransaction(&channel_, [&] {
        Status status = selectKeyDf();
        if (status != kStatusOk) {
            return status;
        }
        return walkFiles(
            [&] { return entries->size() < kMaxKeyFiles; },
            [&](uint16_t fid, const CardReply& fcp) {
                // Other files in the DF are passed over with kStatusOk so that the walk goes on.
                if (!isKeyFile(fid)) {
                    return kStatusOk;
                }
                // Undoes keyFid: file 00 0A is index 2. isKeyFile has to come first, since a fid
                // below 8 would wrap to a huge index.
                const uint32_t index = fid - 8u;
                bool isPrivate = false;
                KeyInfo info{};
                // One key file with an FCP that does not parse is left out of the list and does
                // not fail the listing.
                if (parseKeyFileFcp(fcp.data, fcp.length, index, &isPrivate, &info) != kStatusOk) {
                    return kStatusOk;
                }
                entries->push_back({static_cast<uint8_t>(index), isPrivate});
                return cacheKeyInfo(&channel_, index, info.algorithm, info.usage, info.fileSize);
            });
    });
}

// The key file is deactivated, not deleted, and stays in the key DF; keySlotFree decides later
// whether its index can be used again. The attribute file is really deleted.
Status KamvoApplet::deleteKey(uint32_t index) {
    return inKeyDf(index, [&] {
        Status status = selectInCurrent(0x00, keyFid(index), nullptr);
        if (status == kStatusOk) {
            status = apduDeactivateFile(&channel_);
        } else if (status == kSwFileNotFound) {
            // A missing key file is no error, so a leftover attribute file can still be removed
            // through this call.
            status = kStatusOk;
        }
        if (status == kStatusOk) {
            // Must follow the key file's step, because it changes the selection from the key DF to
            // the object DF.
            status = deleteObjectDfFile(kAttributeFileHigh, keyFid(index));
        }
        if (status == kStatusOk) {
            forgetKey(&channel_, index);
        }
        return status;
    });
}

// Creates the key's attribute file, which must not exist yet. The file gets the full
// kAttributeFileSize however short the data is, so a later updateKeyAttributes with longer data
// fits without a new file.
Status KamvoApplet::createKeyAttributes(uint32_t index, std::span<const uint8_t> data,
                                        bool isPrivate) {
    if (!validIndex(index)) {
        return kAppletBadIndex;
    }
    if (data.data() == nullptr || data.empty() || data.size() > kAttributeFileSize) {
        return kAppletBadArgument;
    }
    return inTransaction(&channel_, [&] {
        // Besides refusing an existing file, this selects the object DF, where the create command
        // below puts the new one.
        Status status = attributeFileFree(index);
        if (status == kStatusOk) {
            uint8_t attributes[6];
            securityAttributes(isPrivate, attributes);
            status = apduCreateFile(&channel_,
                                    static_cast<uint16_t>(kAttributeFileHigh << 8 | keyFid(index)),
                                    kAttributeFileSize, attributes);
        }
        if (status == kStatusOk) {
            // Here the content is written before the file is activated, the reverse of
            // createActiveFile followed by updateCurrentFile.
            status = apduUpdateBinary(&channel_, 0, data);
        }
        if (status == kStatusOk) {
            status = apduActivateFile(&channel_);
        }
        if (status == kStatusOk) {
            status = cacheKeyAttributes(&channel_, index, data);
        }
        return status;
    });
}

// Fills the buffer from the cached attributes if there are some, else from the card. The
// bad-argument checks come first, so the buffer is untouched when they refuse the call.
Status KamvoApplet::readKeyAttributes(uint32_t index, std::span<uint8_t> buffer) {
    if (!validIndex(index)) {
        return kAppletBadIndex;
    }
    if (buffer.data() == nullptr || buffer.empty()) {
        return kAppletBadArgument;
    }
    // Clears what the caller had in the buffer, so bytes past shorter attributes read as zero and
    // a failed card read leaves zeros.
    std::fill(buffer.begin(), buffer.end(), 0);
    const size_t capacity = buffer.size();
    const CachedKey* cached = cachedKey(&channel_, index);
    // A key can be cached with its info alone, so the attributes pointer needs its own check. With
    // 16 cached bytes, a 255-byte buffer gets all 16 and kStatusOk; an 8-byte buffer gets the
    // first 8 and kAppletUnexpectedContent.
    if (cached != nullptr && cached->attributes != nullptr) {
        std::memcpy(buffer.data(), cached->attributes.get(),
                    std::min<size_t>(capacity, cached->attributesLength));
        return cached->attributesLength > capacity ? kAppletUnexpectedContent : kStatusOk;
    }
    return inTransaction(&channel_, [&] {
        Status status = selectAttributeFile(index);
        CardReply reply;
        if (status == kStatusOk) {
            status = apduReadBinary(&channel_, 0, capacity, &reply);
        }
        if (status == kStatusOk) {
            const std::span<const uint8_t> read =
                reply.bytes().first(std::min(capacity, reply.length));
            std::copy(read.begin(), read.end(), buffer.begin());
            status = cacheKeyAttributes(&channel_, index, read);
            if (status == kStatusOk && reply.length < capacity) {
                status = kAppletUnexpectedContent;
            }
        }
        return status;
    });
}

// Writes from offset 0 into an existing attribute file and does not create one: without it the
// result is kAppletNoAttributeFile. Unlike createKeyAttributes, it accepts an empty span if its
// pointer is not null.
Status KamvoApplet::updateKeyAttributes(uint32_t index, std::span<const uint8_t> data) {
    if (!validIndex(index)) {
        return kAppletBadIndex;
    }
    if (data.data() == nullptr || data.size() > kAttributeFileSize) {
        return kAppletBadArgument;
    }
    return inTransaction(&channel_, [&] {
        Status status = selectAttributeFile(index);
        if (status == kStatusOk) {
            status = apduUpdateBinary(&channel_, 0, data);
        }
        if (status == kStatusOk) {
            status = cacheKeyAttributes(&channel_, index, data);
        }
        return status;
    });
}

// Stores the data under the lowest number not in use, writes it and caches it. The number is
// handed out only when all of these steps have succeeded.
Status KamvoApplet::createDataObject(std::span<const uint8_t> data, uint32_t* number,
                                     bool isPrivate) {
    if (data.data() == nullptr || data.empty()) {
        return kAppletBadArgument;
    }
    // Above this the 15-bit offsets would wrap over the file's start.
    if (data.size() > kMaxDataObjectSize) {
        return kCkr<CKR_DEVICE_MEMORY>;
    }
    return inTransaction(&channel_, [&] {
        Status status = selectObjectDf();
        if (status != kStatusOk) {
            return status;
        }
        // Zero stands for "none found yet", which works because numbers start at 1.
        uint32_t free = 0;
        for (uint32_t n = 1; n <= 255 && free == 0; ++n) {
            // A cached object is known to exist, so its number is passed over without a select
            // command.
            if (dataObjectCached(&channel_, n) != nullptr) {
                continue;
            }
            // A successful select means the number is taken. Not-found is the answer hoped for;
            // another error stops the search, since the number might be in use.
            status = selectInCurrent(kDataObjectHigh, static_cast<uint8_t>(n), nullptr);
            if (status == kSwFileNotFound) {
                free = n;
            } else if (status != kStatusOk) {
                return status;
            }
        }
        if (free == 0) {
            // All 255 numbers are taken.
            return kAppletBadIndex;
        }
        // The object DF is still the current one after the failed select, so the file is created
        // there, and updateCurrentFile then writes to it.
        status = createActiveFile(dataObjectFid(free), data.size(), isPrivate);
        if (status == kStatusOk) {
            status = updateCurrentFile(&channel_, data);
        }
        if (status == kStatusOk) {
            status = cacheDataObject(&channel_, free, data);
        }
        if (status == kStatusOk) {
            *number = free;
        }
        return status;
    });
}

// Answers from the cache if it can, else reads the file and caches its content. The range check
// keeps the number within the low byte of the fid.
Status KamvoApplet::readDataObject(uint32_t number, Bytes* content) {
    if (number == 0 || number > 255) {
        return kAppletBadIndex;
    }
    if (const CachedDataObject* cached = dataObjectCached(&channel_, number)) {
        content->assign(cached->content.get(), cached->content.get() + cached->length);
        return kStatusOk;
    }
    const Status status = readObjectDfFile(dataObjectFid(number), content);
    if (status != kStatusOk) {
        return status;
    }
    return cacheDataObject(&channel_, number, *content);
}

// Overwrites an existing object; a missing one is an error and is not created. isPrivate takes
// effect only when a different size forces a new file, because the security attributes are given
// at creation and a same-size write leaves them alone.
Status KamvoApplet::updateDataObject(uint32_t number, std::span<const uint8_t> data,
                                     bool isPrivate) {
    if (number == 0 || number > 255) {
        return kAppletBadIndex;
    }
    // Empty data is allowed here, even with a null pointer; createDataObject refuses it.
    if (data.data() == nullptr && !data.empty()) {
        return kAppletBadArgument;
    }
    if (data.size() > kMaxDataObjectSize) {
        return kCkr<CKR_DEVICE_MEMORY>;
    }
    const uint16_t fid = dataObjectFid(number);
    const Status status = inTransaction(&channel_, [&] {
        uint32_t size = 0;
        Status written = selectObjectDfFile(fid, &size);
        // The card cannot resize a file: another size is another file.
        if (written == kStatusOk && size != data.size()) {
            written = apduDeleteFile(&channel_);
            if (written == kStatusOk) {
                // The new file gets the same fid, so the object keeps its number. This works
                // without another select because deleting leaves the object DF selected.
                written = createActiveFile(fid, data.size(), isPrivate);
            }
        }
        if (written == kStatusOk) {
            written = updateCurrentFile(&channel_, data);
        }
        return written;
    });
    if (status != kStatusOk) {
        return status;
    }
    forgetDataObject(&channel_, number);
    return cacheDataObject(&channel_, number, data);
}

// An object that does not exist counts as deleted. A number out of range gives kAppletBadArgument
// here, while reading and updating answer kAppletBadIndex.
Status KamvoApplet::deleteDataObject(uint32_t number) {
    if (number == 0 || number > 255) {
        return kAppletBadArgument;
    }
    return inTransaction(&channel_, [&] {
        const Status status = deleteObjectDfFile(kDataObjectHigh, static_cast<uint8_t>(number));
        if (status == kStatusOk) {
            forgetDataObject(&channel_, number);
        }
        return status;
    });
}

// Lists up to capacity objects but goes on caching after the list is full. With three readable
// objects and a capacity of 2, two entries are returned and three objects are cached. The walk
// itself is bounded by kDataObjectCapacity.
Status KamvoApplet::listDataObjects(std::vector<DataObjectListEntry>* entries, size_t capacity) {
    entries->clear();
    return inTransaction(&channel_, [&] {
        Status status = selectObjectDf();
        if (status != kStatusOk) {
            return status;
        }
        size_t found = 0;
        Bytes content;
        return walkFiles([&] { return found < kDataObjectCapacity; },
                         [&](uint16_t fid, const CardReply& fcp) {
                             uint32_t size = 0;
                             // Attribute files C0 xx share this DF and are filtered out by the
                             // high byte. D100 is left out as well, since 0 is not a valid object
                             // number.
                             if ((fid >> 8) != kDataObjectHigh || (fid & 0xFF) == 0 ||
                                 fcpFileSize(fcp.data, fcp.length, &size) != kStatusOk) {
                                 return kStatusOk;
                             }
                             // Reads the file the walk has just selected. One that cannot be read,
                             // such as a private file before login, is left out and the walk goes
                             // on.
                             if (readCurrentFile(&channel_, size, &content) != kStatusOk) {
                                 return kStatusOk;
                             }
                             const Status cached = cacheDataObject(&channel_, fid & 0xFFu, content);
                             if (cached != kStatusOk) {
                                 return cached;
                             }
                             ++found;
                             if (entries->size() < capacity) {
                                 entries->push_back({static_cast<uint8_t>(fid & 0xFF), fid,
                                                     static_cast<uint16_t>(size)});
                             }
                             return kStatusOk;
                         });
    });
}

}  // namespace kamvo
