/*
 * Manages the keys, key attribute files and data objects on the card. The operations check their
 * arguments, open a transaction, select a DF and then send commands that act on whatever is
 * selected at that moment, so the order of selects matters and helpers that change the selection
 * force a new one. Inside a transaction the steps are chained on status: after a failure the later
 * ones are skipped. What is read or written also goes into a cache kept per channel; some reads
 * are answered from it without touching the card, and deletes drop their entries from it.
 */
#include "pkcs11-module/card/card_objects.h"

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstring>

#include "pkcs11-module/card/apdu_commands.h"
#include "pkcs11-module/card/card_cache.h"

namespace kamvo {
namespace {

constexpr uint8_t kKeyDfPath[] = {0x05, 0x1F};
// The two access-rule values that parseKeyFileFcp accepts under tag 86. They differ in the eighth
// byte alone: 05 for a private key, 00 for a public one.
constexpr uint8_t kPrivateKeyRules[] = {0xFF, 0x06, 0xFF, 0x05, 0xFF, 0xFF, 0xFF, 0x05, 0x00, 0xFF};
constexpr uint8_t kPublicKeyRules[] = {0xFF, 0x06, 0xFF, 0x05, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF};
constexpr uint8_t kPublicKeyTemplate[] = {0xA6, 0x02, 0x94, 0x00};
// High bytes of the file ids in the object DF; the low byte is keyFid(index) for an attribute file
// and the object's number for a data object. Key index 3 has its attributes in C0 0B, and data
// object 5 is D1 05.
constexpr uint8_t kAttributeFileHigh = 0xC0;
constexpr uint8_t kDataObjectHigh = 0xD1;

// The same low byte names the key file 00 xx in the key DF and its attribute file C0 xx in the
// object DF. Index 0 gives 08 and index 110 gives 76; callers bound the index first, since from
// 248 on the cast would wrap round to 00.
uint8_t keyFid(uint32_t index) {
    return static_cast<uint8_t>(index + 8);
}

// The security attributes of a file the module creates: reading a private
// one needs the user PIN.
void securityAttributes(bool isPrivate, uint8_t* out) {
    // The fourth byte is the one that varies. The caller's buffer must hold all six bytes.
    const uint8_t attributes[6] = {0x05, 0xFF, 0x05, static_cast<uint8_t>(isPrivate ? 0x05 : 0x00),
                                   0x05, 0xFF};
    std::memcpy(out, attributes, sizeof attributes);
}

Status selectKeyDf(CardChannel* channel) {
    return apduSelectPathFromMf(channel, kKeyDfPath, sizeof kKeyDfPath, nullptr);
}

// Works relative to the current DF, so the caller has to select the key DF or object DF first. A
// null reply is passed where just the selection matters and the FCP is not needed.
Status selectInCurrent(CardChannel* channel, uint8_t high, uint8_t low, CardReply* reply) {
    const uint8_t fid[2] = {high, low};
    return apduSelectPathFromCurrent(channel, fid, 2, reply);
}

// A tag's value inside template 62, or inside A5 within it.
Status fcpValue(const uint8_t* fcp, uint32_t length, bool proprietary, uint8_t tag,
                const uint8_t** value, uint32_t* valueLength) {
    // The search range narrows from the whole FCP to template 62, then to A5 if asked, then to the
    // tag. The level matters because a tag can occur in both: 86 directly in 62 holds a key file's
    // access rules, while 86 inside A5 holds its usage.
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
    Status status = findTlv(fcp, length, 0x62, &body, &bodyLength);
    if (status == kStatusOk && proprietary) {
        status = findTlv(body, bodyLength, 0xA5, &body, &bodyLength);
    }
    return status != kStatusOk ? status : findTlv(body, bodyLength, tag, value, valueLength);
}

// The value must be exactly one byte long; a longer one is refused, not cut, and out is written on
// success alone.
Status fcpByte(const uint8_t* fcp, uint32_t length, uint8_t tag, uint32_t* out) {
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    const Status status = fcpValue(fcp, length, true, tag, &value, &valueLength);
    if (status != kStatusOk) {
        return status;
    }
    if (valueLength != 1) {
        return kAppletUnexpectedContent;
    }
    *out = value[0];
    return kStatusOk;
}

// Selects the key's attribute file C0 xx in the object DF; the file's own
// absence, not the object DF's, answers kAppletNoAttributeFile.
Status selectAttributeFile(CardChannel* channel, const AppletState* state, uint32_t index) {
    const Status status = selectObjectDf(channel, state);
    if (status != kStatusOk) {
        return status;
    }
    const Status selected = selectInCurrent(channel, kAttributeFileHigh, keyFid(index), nullptr);
    return selected == kSwFileNotFound ? kAppletNoAttributeFile : selected;
}

// kStatusOk when the key's attribute file can be made, kAppletExists when it
// is there.
Status attributeFileFree(CardChannel* channel, const AppletState* state, uint32_t index) {
    const Status status = selectAttributeFile(channel, state, index);
    if (status == kStatusOk) {
        return kAppletExists;
    }
    // Just the attribute file's own absence counts as free. A missing object DF keeps its
    // kSwFileNotFound and is passed on as an error, so it cannot be mistaken for a free slot.
    return status == kAppletNoAttributeFile ? kStatusOk : status;
}

// 0 when the key index is free, 0x92000004 when taken; runs inside the
// caller's transaction.
Status cardKeySlotFree(CardChannel* channel, const AppletState* state, uint32_t index) {
    Status status = selectKeyDf(channel);
    if (status != kStatusOk) {
        return status;
    }
    CardReply fcp;
    status = selectInCurrent(channel, 0x00, keyFid(index), &fcp);
    if (status == kStatusOk) {
        // A key file that exists does not by itself make the index taken: tag 8B inside A5 must
        // read 01. With another value, or no readable 8B, the decision falls to the attribute
        // file.
        uint32_t present = 0;
        const Status read = fcpByte(fcp.data, fcp.length, 0x8B, &present);
        if (read == kStatusOk && present == 0x01) {
            return kAppletExists;
        }
    } else if (status != kSwFileNotFound) {
        return status;
    }
    // A leftover attribute file also blocks the index. This check leaves the selection in the
    // object DF, so a caller that goes on to the key DF must select it again.
    return attributeFileFree(channel, state, index);
}

// Writes to the currently selected file from offset 0 in pieces of at most 255 bytes: 600 bytes go
// out as 255 at 0, 255 at 255 and 90 at 510. The first failure stops the loop with the earlier
// pieces already sent. A length of 0 sends nothing and succeeds. Callers cap the length at
// kMaxDataObjectSize, which keeps the offsets in range.
Status writePieces(CardChannel* channel, const uint8_t* data, uint32_t length) {
    Status status = kStatusOk;
    for (uint32_t offset = 0; offset < length && status == kStatusOk; offset += 255) {
        status = apduUpdateBinary(channel, static_cast<uint16_t>(offset), data + offset,
                                  std::min<uint32_t>(255, length - offset));
    }
    return status;
}

// Creates the file in the current DF. Activation names no file, so it relies on the new file being
// the selected one, as do the callers that write its content right after.
Status createActiveFile(CardChannel* channel, uint16_t fid, uint32_t size, bool isPrivate) {
    uint8_t attributes[6];
    securityAttributes(isPrivate, attributes);
    Status status =
        apduCreateFile(channel, fid, static_cast<uint16_t>(size), attributes, sizeof attributes);
    return status != kStatusOk ? status : apduActivateFile(channel);
}

// Deletes an object-DF file; one that is not there counts as deleted
// (inside the caller's transaction).
Status deleteObjectDfFile(CardChannel* channel, const AppletState* state, uint8_t high,
                          uint8_t low) {
    Status status = selectObjectDf(channel, state);
    if (status == kStatusOk) {
        // The delete command carries no file id and acts on the selection, so it may be sent only
        // once this select has succeeded; after a failed one the object DF itself could still be
        // current.
        status = selectInCurrent(channel, high, low, nullptr);
        if (status == kStatusOk) {
            status = apduDeleteFile(channel);
        } else if (status == kSwFileNotFound) {
            status = kStatusOk;
        }
    }
    return status;
}

// Selects an object-DF file with its FCP and reads its size (inside the
// caller's transaction).
Status selectObjectDfFile(CardChannel* channel, const AppletState* state, uint16_t fid,
                          uint32_t* size) {
    // On success the file stays selected, which the callers need: they read, rewrite or delete it
    // without naming it again.
    Status status = selectObjectDf(channel, state);
    CardReply fcp;
    if (status == kStatusOk) {
        status = selectInCurrent(channel, static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid),
                                 &fcp);
    }
    return status != kStatusOk ? status : fcpFileSize(fcp.data, fcp.length, size);
}

// Selects an object-DF file with its FCP and reads it whole.
Status readObjectDfFile(CardChannel* channel, const AppletState* state, uint16_t fid,
                        std::vector<uint8_t>* content) {
    return inTransaction(channel, [&] {
        uint32_t size = 0;
        Status status = selectObjectDfFile(channel, state, fid, &size);
        if (status == kStatusOk) {
            // The buffer takes its size from the FCP and is filled with zeros before the read, so
            // after a failed read content is already resized and must not be used.
            content->assign(size, 0);
            uint32_t read = 0;
            status = readCurrentFile(channel, size, content->data(), size, &read);
        }
        return status;
    });
}

bool validIndex(uint32_t index) {
    return index <= kMaxKeyIndex;
}

}  // namespace

// Accepts a key file only if its tags pass every check below, and stops at the first that does
// not. isPrivate and parts of info may already be written when a later check fails, so callers may
// use them on kStatusOk alone.
Status parseKeyFileFcp(const uint8_t* fcp, uint32_t length, uint32_t index, bool* isPrivate,
                       KeyInfo* info) {
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    Status status = fcpValue(fcp, length, false, 0x86, &value, &valueLength);
    if (status != kStatusOk) {
        return status;
    }
    // Whether a key is private is decided by an exact match of the whole rule value; rules that
    // match neither constant reject the file instead of defaulting to one kind.
    if (bytesEqual(value, valueLength, kPrivateKeyRules, sizeof kPrivateKeyRules)) {
        *isPrivate = true;
    } else if (bytesEqual(value, valueLength, kPublicKeyRules, sizeof kPublicKeyRules)) {
        *isPrivate = false;
    } else {
        return kAppletUnexpectedContent;
    }
    if ((status = fcpValue(fcp, length, false, 0x8A, &value, &valueLength)) != kStatusOk) {
        return status;
    }
    if (valueLength != 1 || value[0] != 0x05) {
        return kAppletUnexpectedContent;
    }
    if ((status = fcpValue(fcp, length, false, 0x81, &value, &valueLength)) != kStatusOk) {
        return status;
    }
    if (valueLength < 1 || valueLength > 2) {
        return kAppletUnexpectedContent;
    }
    // The size is big-endian in one or two bytes: 40 gives 64, and 01 40 gives 320.
    info->fileSize = valueLength == 1 ? value[0] : static_cast<uint32_t>(value[0] << 8 | value[1]);
    uint32_t byte = 0;
    if ((status = fcpByte(fcp, length, 0x8B, &byte)) != kStatusOk) {
        return status;
    }
    // This has its own status, so a well-formed file that holds no key can be told from one with
    // unexpected content.
    if (byte != 0x01) {
        return kAppletKeyAbsent;
    }
    if ((status = fcpByte(fcp, length, 0x85, &byte)) != kStatusOk) {
        return status;
    }
    if (byte != 0x21 && byte != 0x23) {
        return kAppletUnexpectedContent;
    }
    // This 86 is looked up inside A5 and is the key's usage, not the access rules read from 86 in
    // the outer template.
    if ((status = fcpByte(fcp, length, 0x8E, &info->algorithm)) != kStatusOk ||
        (status = fcpByte(fcp, length, 0x86, &info->usage)) != kStatusOk) {
        return status;
    }
    // Tags 87 and 88 must both repeat the low byte of the key's own file id, so the FCP is tied to
    // the index asked for: for index 3 both must be 0B. Tag 89 must be 03 whatever the index.
    const struct {
        uint8_t tag;
        uint32_t expected;
    } rest[] = {{0x87, keyFid(index)}, {0x88, keyFid(index)}, {0x89, 0x03}};
    for (const auto& rule : rest) {
        if ((status = fcpByte(fcp, length, rule.tag, &byte)) != kStatusOk) {
            return status;
        }
        if (byte != rule.expected) {
            return kAppletUnexpectedContent;
        }
    }
    return kStatusOk;
}

// Puts the new key at the lowest index that cardKeySlotFree accepts and reports that index. At
// least one of sign and derive must be requested. A failed generation ends the search; the next
// index is not tried.
Status cardGenerateKeyPair(CardChannel* channel, const AppletState* state,
                           const KeyPairRequest& request, uint32_t* index) {
    if (channel == nullptr) {
        return kAppletNoChannel;
    }
    const bool sign = request.sign;
    const bool derive = request.derive;
    if (!sign && !derive) {
        return kAppletBadArgument;
    }
    return inTransaction(channel, [&] {
        for (uint32_t candidate = 0; candidate <= kMaxKeyIndex; ++candidate) {
            if (cardKeySlotFree(channel, state, candidate) != kStatusOk) {
                continue;
            }
            // The slot check finished in the object DF, so the key DF has to be selected again
            // before the key is generated.
            Status status = selectKeyDf(channel);
            if (status == kStatusOk) {
                status = apduGenerateKey(channel, keyFid(candidate), request.isPrivate, sign,
                                         derive, request.mode);
            }
            if (status == kStatusOk) {
                *index = candidate;
                // The usage is built from the request instead of being read back: 20 for derive,
                // 08 for sign, 28 for both. The file size is not known at this point, hence the
                // placeholder. If caching fails, that status is returned although the card has
                // already made the key.
                status =
                    cacheKeyInfo(channel, candidate, request.mode,
                                 (derive ? 0x20u : 0u) | (sign ? 0x08u : 0u), kUnknownKeyFileSize);
            }
            return status;
        }
        // Reached when all 111 indexes, 0 to 110, were passed over.
        return kStatusNoMemory;
    });
}

// Returns the key bytes in the card's own order; tokenReadPublicKey is the variant that turns them
// round. length is output only, so data must have room for the card's whole answer.
Status cardReadPublicKey(CardChannel* channel, uint32_t index, uint8_t* data, uint32_t* length) {
    if (channel == nullptr) {
        return kAppletNoChannel;
    }
    if (!validIndex(index)) {
        return kAppletBadIndex;
    }
    return inTransaction(channel, [&] {
        Status status = selectKeyDf(channel);
        CardReply reply;
        if (status == kStatusOk) {
            status = apduGenerateAsymmetricKeyPair(channel, 0x01, keyFid(index), kPublicKeyTemplate,
                                                   sizeof kPublicKeyTemplate, &reply);
        }
        if (status == kStatusOk) {
            std::memcpy(data, reply.data, reply.length);
            *length = reply.length;
        }
        return status;
    });
}

// Reverses the byte order within each half while the halves keep their places: 01 02 03 04 becomes
// 02 01 04 03. With an odd length the last byte belongs to neither half and stays as it is.
Status tokenReadPublicKey(CardChannel* channel, uint32_t index, uint8_t* data, uint32_t* length) {
    const Status status = cardReadPublicKey(channel, index, data, length);
    if (status != kStatusOk) {
        return status;
    }
    const uint32_t half = *length / 2;
    std::reverse(data, data + half);
    std::reverse(data + half, data + 2 * half);
    return kStatusOk;
}

// signatureLength works both ways: on entry it is the room in signature, on success the length
// written. The hash must be 32 or 64 bytes long.
Status cardSign(CardChannel* channel, uint32_t index, const uint8_t* hash, uint32_t hashLength,
                uint8_t* signature, uint32_t* signatureLength) {
    if (channel == nullptr) {
        return kAppletNoChannel;
    }
    if (!validIndex(index)) {
        return kAppletBadIndex;
    }
    if (hash == nullptr || (hashLength != 32 && hashLength != 64)) {
        return kAppletBadArgument;
    }
    return inTransaction(channel, [&] {
        Status status = selectKeyDf(channel);
        if (status == kStatusOk) {
            // Restoring replaces the current security environment, so it has to come before the
            // key reference is set; the other way round the reference would be lost.
            status = apduMseRestore(channel, 0x00);
        }
        if (status == kStatusOk) {
            // A small TLV: tag 84, length 1, then the key's low file-id byte, so index 3 gives 84
            // 01 0B.
            const uint8_t keyReference[] = {0x84, 0x01, keyFid(index)};
            status = apduMseSet(channel, 0x40, 0xB6, keyReference, sizeof keyReference);
        }
        CardReply reply;
        if (status == kStatusOk) {
            status = apduPsoComputeSignature(channel, hash, hashLength, &reply);
        }
        if (status == kStatusOk) {
            // A signature that does not fit is not cut: nothing is copied and signatureLength
            // keeps the caller's value.
            if (reply.length > *signatureLength) {
                status = kStatusMissing;
            } else {
                std::memcpy(signature, reply.data, reply.length);
                *signatureLength = reply.length;
            }
        }
        return status;
    });
}

// Answers from the cache if it can, otherwise reads size, usage and algorithm from the key file's
// FCP and caches them. It does not apply the checks of parseKeyFileFcp. The fields are filled one
// after another, so info may be partly set after a failure.
Status cardGetKeyInfo(CardChannel* channel, uint32_t index, KeyInfo* info) {
    if (channel == nullptr) {
        return kAppletNoChannel;
    }
    if (!validIndex(index)) {
        return kAppletBadIndex;
    }
    // cardGenerateKeyPair caches new keys with kUnknownKeyFileSize, so a hit may carry that value
    // instead of a real size.
    if (const CachedKey* cached = cachedKey(channel, index)) {
        *info = {cached->algorithm, cached->usage, cached->fileSize};
        return kStatusOk;
    }
    return inTransaction(channel, [&] {
        Status status = selectKeyDf(channel);
        CardReply fcp;
        if (status == kStatusOk) {
            status = selectInCurrent(channel, 0x00, keyFid(index), &fcp);
        }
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
            status = cacheKeyInfo(channel, index, info->algorithm, info->usage, info->fileSize);
        }
        return status;
    });
}

// Walks the key DF and lists the files that pass as usable keys, caching each one's info on the
// way. The walk's condition ends it once kKeyListCapacity entries are collected.
Status cardListKeys(CardChannel* channel, std::vector<KeyListEntry>* entries) {
    if (channel == nullptr) {
        return kAppletNoChannel;
    }
    entries->clear();
    return inTransaction(channel, [&] {
        Status status = selectKeyDf(channel);
        if (status != kStatusOk) {
            return status;
        }
        return walkFiles(
            channel, [&] { return entries->size() < kKeyListCapacity; },
            [&](uint16_t fid, const CardReply& fcp) {
                // These bounds are indexes 0 and 110. They also keep the subtraction below from
                // wrapping for a file id under 8.
                if (fid < 0x0008 || fid > 0x0076) {
                    return kStatusOk;
                }
                const uint32_t index = fid - 8u;
                bool isPrivate = false;
                KeyInfo info{};
                // A file that fails the checks, one without a key included, is left out and does
                // not make the whole listing fail.
                if (parseKeyFileFcp(fcp.data, fcp.length, index, &isPrivate, &info) != kStatusOk) {
                    return kStatusOk;
                }
                entries->push_back({static_cast<uint8_t>(index), isPrivate});
                return cacheKeyInfo(channel, index, info.algorithm, info.usage, info.fileSize);
            });
    });
}

// Deactivates the key file rather than deleting it, then deletes the attribute file. Both steps
// count an absent file as done, so a deletion that stopped halfway can be repeated.
Status cardDeleteKey(CardChannel* channel, const AppletState* state, uint32_t index) {
    if (channel == nullptr) {
        return kAppletNoChannel;
    }
    if (!validIndex(index)) {
        return kAppletBadIndex;
    }
    return inTransaction(channel, [&] {
        Status status = selectKeyDf(channel);
        if (status == kStatusOk) {
            status = selectInCurrent(channel, 0x00, keyFid(index), nullptr);
            if (status == kStatusOk) {
                status = apduDeactivateFile(channel);
            } else if (status == kSwFileNotFound) {
                status = kStatusOk;
            }
        }
        if (status == kStatusOk) {
            status = deleteObjectDfFile(channel, state, kAttributeFileHigh, keyFid(index));
        }
        if (status == kStatusOk) {
            // The cached info and attributes are dropped after both card steps have succeeded.
            forgetKey(channel, index);
        }
        return status;
    });
}

// Makes the attribute file of a key that has none yet; an existing one gives kAppletExists and is
// not overwritten.
Status cardCreateKeyAttributeFile(CardChannel* channel, const AppletState* state, uint32_t index,
                                  const uint8_t* data, uint32_t length, bool isPrivate) {
    if (channel == nullptr) {
        return kAppletNoChannel;
    }
    if (!validIndex(index)) {
        return kAppletBadIndex;
    }
    if (data == nullptr || length == 0 || length > kAttributeFileSize) {
        return kAppletBadArgument;
    }
    return inTransaction(channel, [&] {
        Status status = attributeFileFree(channel, state, index);
        if (status == kStatusOk) {
            uint8_t attributes[6];
            securityAttributes(isPrivate, attributes);
            // The file gets the full kAttributeFileSize even for shorter data, which leaves room
            // for cardUpdateKeyAttributes to write a longer value later without recreating it.
            status = apduCreateFile(channel,
                                    static_cast<uint16_t>(kAttributeFileHigh << 8 | keyFid(index)),
                                    kAttributeFileSize, attributes, sizeof attributes);
        }
        if (status == kStatusOk) {
            status = apduUpdateBinary(channel, 0, data, length);
        }
        if (status == kStatusOk) {
            status = apduActivateFile(channel);
        }
        if (status == kStatusOk) {
            status = cacheKeyAttributes(channel, index, data, length);
        }
        return status;
    });
}

Status cardReadKeyAttributes(CardChannel* channel, const AppletState* state, uint32_t index,
                             uint8_t* buffer, uint32_t capacity) {
    if (channel == nullptr) {
        return kAppletNoChannel;
    }
    if (!validIndex(index)) {
        return kAppletBadIndex;
    }
    if (buffer == nullptr || capacity == 0) {
        return kAppletBadArgument;
    }
    // Cleared up front, so on the later error paths the caller finds zeros instead of old bytes
    // wherever nothing was copied.
    std::memset(buffer, 0, capacity);
    const CachedKey* cached = cachedKey(channel, index);
    // A cache entry may exist for the key's info alone, with null attributes; in that case the
    // card is still asked.
    if (cached != nullptr && cached->attributes != nullptr) {
        std::memcpy(buffer, cached->attributes.get(), std::min(capacity, cached->attributesLength));
        return cached->attributesLength > capacity ? kAppletUnexpectedContent : kStatusOk;
    }
    return inTransaction(channel, [&] {
        Status status = selectAttributeFile(channel, state, index);
        CardReply reply;
        if (status == kStatusOk) {
            status = apduReadBinary(channel, 0, capacity, &reply);
        }
        if (status == kStatusOk) {
            std::memcpy(buffer, reply.data, std::min(capacity, reply.length));
            status =
                cacheKeyAttributes(channel, index, reply.data, std::min(capacity, reply.length));
            if (status == kStatusOk && reply.length < capacity) {
                status = kAppletUnexpectedContent;
            }
        }
        return status;
    });
}

// The attribute file must exist already: without it the answer is kAppletNoAttributeFile, and
// nothing is written or cached.
Status cardUpdateKeyAttributes(CardChannel* channel, const AppletState* state, uint32_t index,
                               const uint8_t* data, uint32_t length) {
    if (channel == nullptr) {
        return kAppletNoChannel;
    }
    if (!validIndex(index)) {
        return kAppletBadIndex;
    }
    if (data == nullptr || length > kAttributeFileSize) {
        return kAppletBadArgument;
    }
    return inTransaction(channel, [&] {
        Status status = selectAttributeFile(channel, state, index);
        if (status == kStatusOk) {
            status = apduUpdateBinary(channel, 0, data, length);
        }
        if (status == kStatusOk) {
            status = cacheKeyAttributes(channel, index, data, length);
        }
        return status;
    });
}

// Stores data as a new object under the lowest free number from 1 to 255 and reports that number.
// Number 0 is not used.
Status cardCreateObjectFile(CardChannel* channel, const AppletState* state, const uint8_t* data,
                            uint32_t length, uint32_t* number, bool isPrivate) {
    if (channel == nullptr) {
        return kAppletNoChannel;
    }
    if (data == nullptr || length == 0) {
        return kAppletBadArgument;
    }
    // Above this the 15-bit offsets would wrap over the file's start.
    if (length > kMaxDataObjectSize) {
        return kDeviceMemory;
    }
    return inTransaction(channel, [&] {
        Status status = selectObjectDf(channel, state);
        if (status != kStatusOk) {
            return status;
        }
        uint32_t free = 0;
        // Probes the numbers in turn: a select that succeeds means taken, kSwFileNotFound means
        // free, and another status ends the call. If D1 01 and D1 02 exist, the third probe finds
        // 3 and the new file is D1 03.
        for (uint32_t n = 1; n <= 255 && free == 0; ++n) {
            // A cached object is taken as present on the card, which saves a select for it.
            if (dataObjectCached(channel, n) != nullptr) {
                continue;
            }
            status = selectInCurrent(channel, kDataObjectHigh, static_cast<uint8_t>(n), nullptr);
            if (status == kSwFileNotFound) {
                free = n;
            } else if (status != kStatusOk) {
                return status;
            }
        }
        if (free == 0) {
            return kAppletBadIndex;
        }
        status = createActiveFile(channel, static_cast<uint16_t>(kDataObjectHigh << 8 | free),
                                  length, isPrivate);
        if (status == kStatusOk) {
            status = writePieces(channel, data, length);
        }
        if (status == kStatusOk) {
            status = cacheDataObject(channel, free, data, length);
        }
        // Set last, so the caller gets a number only if creating, writing and caching all
        // succeeded.
        if (status == kStatusOk) {
            *number = free;
        }
        return status;
    });
}

// Served from the cache when possible; otherwise the file is read whole and cached once the
// transaction is over. If just the caching fails, content is already filled but the error is
// returned.
Status cardReadDataObject(CardChannel* channel, const AppletState* state, uint32_t number,
                          std::vector<uint8_t>* content) {
    if (channel == nullptr) {
        return kAppletNoChannel;
    }
    if (number == 0 || number > 255) {
        return kAppletBadIndex;
    }
    if (const CachedDataObject* cached = dataObjectCached(channel, number)) {
        content->assign(cached->content.get(), cached->content.get() + cached->length);
        return kStatusOk;
    }
    const Status status = readObjectDfFile(
        channel, state, static_cast<uint16_t>(kDataObjectHigh << 8 | number), content);
    if (status != kStatusOk) {
        return status;
    }
    return cacheDataObject(channel, number, content->data(),
                           static_cast<uint32_t>(content->size()));
}

// Overwrites a file that must already exist, treating it by the high byte of its id: an attribute
// file C0 xx keeps its size, a data object D1 xx may change it, and other ids are refused.
// isPrivate matters only when a data object is recreated; a rewrite at the same size leaves the
// file's security attributes alone.
Status writeObjectDfFile(CardChannel* channel, const AppletState* state, uint16_t fid,
                         const uint8_t* data, uint32_t length, bool isPrivate) {
    if (channel == nullptr) {
        return kAppletNoChannel;
    }
    if (data == nullptr && length != 0) {
        return kAppletBadArgument;
    }
    if (length > kMaxDataObjectSize) {
        return kDeviceMemory;
    }
    return inTransaction(channel, [&] {
        uint32_t size = 0;
        Status status = selectObjectDfFile(channel, state, fid, &size);
        if (status != kStatusOk) {
            return status;
        }
        const uint8_t high = static_cast<uint8_t>(fid >> 8);
        if (high == kAttributeFileHigh) {
            if (size != length) {
                return kAppletBadArgument;
            }
        } else if (high == kDataObjectHigh) {
            if (size != length) {
                // A change of size is made by deleting the selected file and creating it again
                // under the same id: going from 40 to 60 bytes makes a new 60-byte file, which is
                // then written from offset 0.
                status = apduDeleteFile(channel);
                if (status == kStatusOk) {
                    status = createActiveFile(channel, fid, length, isPrivate);
                }
            }
        } else {
            return kAppletBadArgument;
        }
        if (status == kStatusOk) {
            status = writePieces(channel, data, length);
        }
        return status;
    });
}

// The channel is checked inside writeObjectDfFile, after the number has been checked here.
Status cardUpdateDataObject(CardChannel* channel, const AppletState* state, uint32_t number,
                            const uint8_t* data, uint32_t length, bool isPrivate) {
    if (number == 0 || number > 255) {
        return kAppletBadIndex;
    }
    const Status status =
        writeObjectDfFile(channel, state, static_cast<uint16_t>(kDataObjectHigh << 8 | number),
                          data, length, isPrivate);
    if (status != kStatusOk) {
        return status;
    }
    // The old entry goes first, so if caching the new content fails, a later read goes to the card
    // instead of finding the outdated bytes.
    forgetDataObject(channel, number);
    return cacheDataObject(channel, number, data, length);
}

// An object that is not on the card counts as deleted, and its cache entry is dropped in that case
// too.
Status cardDeleteDataObject(CardChannel* channel, const AppletState* state, uint32_t number) {
    if (channel == nullptr) {
        return kAppletNoChannel;
    }
    if (number == 0 || number > 255) {
        return kAppletBadArgument;
    }
    return inTransaction(channel, [&] {
        const Status status =
            deleteObjectDfFile(channel, state, kDataObjectHigh, static_cast<uint8_t>(number));
        if (status == kStatusOk) {
            forgetDataObject(channel, number);
        }
        return status;
    });
}

// capacity limits the entries returned, not the walk: further objects are still read and cached
// until kDataObjectCapacity is reached. With a capacity of 2 and 3 readable objects, entries gets
// 2 while all 3 are cached, if that limit allows.
Status cardListDataObjects(CardChannel* channel, const AppletState* state,
                           std::vector<DataObjectListEntry>* entries, uint32_t capacity) {
    if (channel == nullptr) {
        return kAppletNoChannel;
    }
    entries->clear();
    return inTransaction(channel, [&] {
        Status status = selectObjectDf(channel, state);
        if (status != kStatusOk) {
            return status;
        }
        uint32_t found = 0;
        std::vector<uint8_t> content;
        return walkFiles(
            channel, [&] { return found < kDataObjectCapacity; },
            [&](uint16_t fid, const CardReply& fcp) {
                uint32_t size = 0;
                // Skips ids outside D1 01 to D1 FF and files whose FCP gives no size; neither
                // counts towards found.
                if ((fid >> 8) != kDataObjectHigh || (fid & 0xFF) == 0 ||
                    fcpFileSize(fcp.data, fcp.length, &size) != kStatusOk) {
                    return kStatusOk;
                }
                content.assign(size, 0);
                uint32_t read = 0;
                // Reads without selecting, so it relies on the walk having left the visited file
                // selected. An unreadable object, such as a private one before the PIN is given,
                // is skipped and the listing goes on.
                if (readCurrentFile(channel, size, content.data(), size, &read) != kStatusOk) {
                    return kStatusOk;
                }
                const Status cached = cacheDataObject(channel, fid & 0xFFu, content.data(), size);
                if (cached != kStatusOk) {
                    return cached;
                }
                ++found;
                if (entries->size() < capacity) {
                    entries->push_back(
                        {static_cast<uint8_t>(fid & 0xFF), fid, static_cast<uint16_t>(size)});
                }
                return kStatusOk;
            });
    });
}

// Fetches 1 to 256 random bytes from the card; other lengths are refused before a command is sent.
Status cardGetChallenge(CardChannel* channel, uint8_t* buffer, uint32_t length) {
    if (channel == nullptr) {
        return kAppletNoChannel;
    }
    if (buffer == nullptr || length == 0 || length > 256) {
        return kAppletBadArgument;
    }
    return inTransaction(channel, [&] {
        CardReply reply;
        Status status = apduGetChallenge(channel, length, &reply);
        // A short answer is a card fault, never a source of random bytes.
        if (status == kStatusOk && reply.length < length) {
            status = kDeviceError;
        }
        // A longer answer is cut to the length asked for; on failure the buffer is left as it was.
        if (status == kStatusOk) {
            std::memcpy(buffer, reply.data, length);
        }
        return status;
    });
}

}  // namespace kamvo
