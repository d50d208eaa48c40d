/*
 * Walks one DER value from front to back and shows each header to two element matchers, then hands
 * over the content a matcher asked for. A matcher is a small state machine: its state names the
 * one element it accepts next, and a mismatch makes it give up for good while the walk goes on.
 * derReaderInit must run before derReaderFeed, which takes the whole value in one call and settles
 * the status. The queries at the end mean something only after that feed.
 */
#include "pkcs11-module/operations/der_stream_reader.h"

#include <cstring>

#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "pki/der.h"

namespace kamvo {
namespace {

using der::kBitString;
using der::kInteger;
using der::kSequence;
using der::kSet;
constexpr uint8_t kOid = der::kObjectIdentifier;
constexpr uint8_t kAttributesTag = der::kContext0Constructed;
constexpr int32_t kGaveUp = -1;

// Packs the expected element into one number: step 3 at depth 1 with tag 0x30 gives 0x030130. The
// tags used here are non-zero, which leaves 0 free to mean that no resume is set.
constexpr int32_t state(int32_t step, int32_t depth, uint8_t tag) {
    return step << 16 | depth << 8 | tag;
}
constexpr int32_t stepOf(int32_t value) {
    return value >> 16 & 0xFF;
}
constexpr int32_t depthOf(int32_t value) {
    return value >> 8 & 0xFF;
}

void giveUp(ElementMatcher* matcher) {
    matcher->state = kGaveUp;
    matcher->resume = 0;
}

void resetMatcher(ElementMatcher* matcher, uint8_t outerTag) {
    matcher->state = state(0, 0, outerTag);
    matcher->resume = 0;
    matcher->maxDepth = kDerMaxDepth;
    matcher->flags = 0;
    std::memset(matcher->key, 0, sizeof matcher->key);
    matcher->keyKind = 0;
    matcher->lastStep = -1;
    matcher->wantsContent = false;
}

void noEnd(ElementMatcher*) {}

// PKCS#10 CertificationRequestInfo (RFC 2986).
void requestReset(ElementMatcher* matcher) {
    resetMatcher(matcher, kSequence);
}

// matchHeader has already compared tag and depth, so the step alone decides what follows. Setting
// state names the very next element; setting resume lets everything deeper than the resume depth
// pass first.
int requestHeader(ElementMatcher* matcher, const DerElement&) {
    switch (stepOf(matcher->state)) {
        case 0:
            matcher->state = state(1, 1, kInteger);
            return 0;
        case 1:
            matcher->state = state(2, 1, kSequence);
            return 0;
        case 2:  // the subject: skipped
            matcher->resume = state(3, 1, kSequence);
            return 0;
        case 3:
            matcher->state = state(4, 2, kSequence);
            return 0;
        case 4:
            matcher->state = state(5, 3, kOid);
            return 0;
        case 5:  // the algorithm OID; its parameters are skipped
            matcher->resume = state(6, 2, kBitString);
            matcher->wantsContent = true;
            return 0;
        case 6:  // the key must close subjectPKInfo
            // Another element at depth 2 would be skipped as lying deeper than the resume depth 1.
            // Lowering maxDepth to 1 makes matchHeader give up on it instead, until the attributes
            // element lifts the limit.
            matcher->resume = state(7, 1, kAttributesTag);
            matcher->maxDepth = 1;
            matcher->wantsContent = true;
            return 0;
        case 7:
            matcher->state = state(8, 2, kSequence);
            return 0;
        case 8:
            // Step 8 resumes at itself, so any number of attributes passes, each a SEQUENCE at
            // depth 2 whose inside is ignored.
            matcher->resume = state(8, 2, kSequence);
            return 0;
        default:
            return 1;
    }
}

constexpr oid::Der kGost2001Key{oid::kGost3410_2001};
constexpr oid::Der kGost2012_256Key{oid::kGost3410_2012_256};
constexpr oid::Der kGost2012_512Key{oid::kGost3410_2012_512};
constexpr oid::Der kContentType{oid::kContentType};
constexpr oid::Der kMessageDigest{oid::kMessageDigest};

// Kind 0 is an answer, not a failure: the match goes on, but takeKey then stores nothing.
uint32_t keyKindOfOid(const uint8_t* oid, uint32_t length) {
    if (kGost2001Key.isContent(oid, length)) {
        return 1;
    }
    if (kGost2012_256Key.isContent(oid, length)) {
        return 2;
    }
    if (kGost2012_512Key.isContent(oid, length)) {
        return 3;
    }
    return 0;
}

// The BIT STRING's content: the unused-bits byte, then the key as an OCTET
// STRING (or, for 512-bit keys, as bare bytes).
bool takeKey(ElementMatcher* matcher, const uint8_t* bytes, uint32_t length) {
    switch (matcher->keyKind) {
        case 1:
        case 2:
            // 67 is the unused-bits byte, the two-byte header 04 40 and 64 key bytes. The length
            // is tested first because an empty element arrives with a null pointer.
            if (length != 67 || bytes[0] != 0x00 || bytes[1] != 0x04 || bytes[2] != 0x40) {
                return false;
            }
            std::memcpy(matcher->key, bytes + 3, 64);
            return true;
        case 3:
            // 132 is 1 + 3 + 128: a length of 128 needs the long form, hence the header 04 81 80.
            if (length == 132) {
                if (bytes[0] != 0x00 || bytes[1] != 0x04 || bytes[2] != 0x81 || bytes[3] != 0x80) {
                    return false;
                }
                std::memcpy(matcher->key, bytes + 4, 128);
                return true;
            }
            if (length == 129) {
                if (bytes[0] != 0x00) {
                    return false;
                }
                std::memcpy(matcher->key, bytes + 1, 128);
                return true;
            }
            if (length == 128) {
                std::memcpy(matcher->key, bytes, 128);
                return true;
            }
            return false;
        default:
            return true;
    }
}

// Called for the algorithm OID first and the BIT STRING later; the order matters because keyKind
// decides how takeKey reads the key.
void requestContent(ElementMatcher* matcher, const DerElement& element, const uint8_t* bytes,
                    uint32_t length) {
    if (length != element.contentLength) {
        giveUp(matcher);  // the value is always fed whole
        return;
    }
    if (element.tag == kOid) {
        matcher->keyKind = keyKindOfOid(bytes, length);
    } else if (element.tag == kBitString) {
        if (!takeKey(matcher, bytes, length)) {
            giveUp(matcher);
        }
    }
}

// CMS SignedAttributes (RFC 5652).
void attributesReset(ElementMatcher* matcher) {
    resetMatcher(matcher, kSet);
}

// Runs round steps 1 to 3 once per attribute. An empty outer SET ends with lastStep 0, which
// signedAttributesComplete refuses.
int attributesHeader(ElementMatcher* matcher, const DerElement&) {
    switch (stepOf(matcher->state)) {
        case 0:
            matcher->state = state(1, 1, kSequence);
            return 0;
        case 1:
            matcher->state = state(2, 2, kOid);
            return 0;
        case 2:
            matcher->state = state(3, 2, kSet);
            matcher->wantsContent = true;
            return 0;
        case 3:  // the values are not examined
            matcher->resume = state(1, 1, kSequence);
            return 0;
        default:
            return 1;
    }
}

void attributesContent(ElementMatcher* matcher, const DerElement&, const uint8_t* bytes,
                       uint32_t length) {
    // An attribute type that is neither of the two gives 0 and does not stop the match.
    const uint32_t flag = kContentType.isContent(bytes, length)     ? kSeenContentType
                          : kMessageDigest.isContent(bytes, length) ? kSeenMessageDigest
                                                                    : 0;
    if (flag == 0) {
        return;
    }
    if ((matcher->flags & flag) != 0) {
        giveUp(matcher);
        return;
    }
    matcher->flags |= flag;
}

const MatcherCallbacks kRequestCallbacks = {requestReset, requestHeader, requestContent, noEnd};
const MatcherCallbacks kAttributesCallbacks = {attributesReset, attributesHeader, attributesContent,
                                               noEnd};

// The depth limit is checked before the skipping, so it also holds for elements the skipping would
// pass over. The exact match on depth and tag comes last.
void matchHeader(ElementMatcher* matcher, const DerElement& element) {
    if (matcher->state == kGaveUp) {
        return;
    }
    matcher->wantsContent = false;
    if (element.depth > matcher->maxDepth) {
        giveUp(matcher);
        return;
    }
    if (matcher->resume != 0) {
        const int32_t resumeDepth = depthOf(matcher->resume);
        if (element.depth > resumeDepth) {
            return;
        }
        // The enclosing element ended before the expected one came, as when subjectPKInfo closes
        // right after the algorithm and the next header is at depth 1, not the BIT STRING at depth
        // 2.
        if (element.depth < resumeDepth) {
            giveUp(matcher);
            return;
        }
        matcher->state = matcher->resume;
        matcher->resume = 0;
        matcher->maxDepth = kDerMaxDepth;
    }
    if (depthOf(matcher->state) != element.depth || (matcher->state & 0xFF) != element.tag) {
        giveUp(matcher);
        return;
    }
    const int32_t step = stepOf(matcher->state);
    if (matcher->callbacks->header(matcher, element) != 0) {
        giveUp(matcher);
        return;
    }
    matcher->lastStep = step;
    // No content will follow: the element is judged empty now.
    if (matcher->wantsContent && element.contentLength == 0) {
        matcher->wantsContent = false;
        matcher->callbacks->content(matcher, element, nullptr, 0);
    }
}

// Clearing the flag before the call gives a matcher the content of an element at most once.
void matchContent(ElementMatcher* matcher, const DerElement& element, const uint8_t* bytes,
                  uint32_t length) {
    if (matcher->state != kGaveUp && matcher->wantsContent) {
        matcher->wantsContent = false;
        matcher->callbacks->content(matcher, element, bytes, length);
    }
}

void bothGiveUp(DerStreamReader* reader) {
    giveUp(&reader->requestKeyMatcher);
    giveUp(&reader->signedAttributesMatcher);
}

}  // namespace

void derReaderInit(DerStreamReader* reader) {
    reader->status = 0;
    std::memset(reader->remaining, 0, sizeof reader->remaining);
    reader->depth = 0;
    reader->current = {};
    reader->pendingContent = 0;
    reader->requestKeyMatcher.callbacks = &kRequestCallbacks;
    reader->signedAttributesMatcher.callbacks = &kAttributesCallbacks;
    kRequestCallbacks.reset(&reader->requestKeyMatcher);
    kAttributesCallbacks.reset(&reader->signedAttributesMatcher);
}

// Each turn of the loop first delivers the content owed by the last header, then reads the next
// header. Each way out sets a non-zero status, so a reader accepts one feed per init.
int32_t derReaderFeed(DerStreamReader* reader, std::span<const uint8_t> value) {
    if (reader->status != 0) {
        return reader->status;
    }
    const uint8_t* bytes = value.data();
    const size_t length = bytes != nullptr ? value.size() : 0;
    size_t position = 0;
    bool headerCut = false;
    bool walkError = false;
    while (true) {
        if (reader->pendingContent > 0) {
            // A piece is never longer than an element's content, which DER
            // bounds below 2^31 here.
            const size_t available = length - position;
            const uint32_t piece = available < reader->pendingContent
                                       ? static_cast<uint32_t>(available)
                                       : reader->pendingContent;
            matchContent(&reader->requestKeyMatcher, reader->current, bytes + position, piece);
            matchContent(&reader->signedAttributesMatcher, reader->current, bytes + position,
                         piece);
            position += piece;
            reader->pendingContent -= piece;
            if (reader->pendingContent > 0) {
                break;
            }
        }
        if (position == length) {
            break;
        }
        // Stands ahead of the two-byte check, so that one stray byte counts as a walk error and
        // not as a cut header, which would turn the result into kDerMalformed.
        if (reader->depth < 0) {
            walkError = true;  // bytes after the value
            break;
        }
        const size_t left = length - position;
        if (left < 2) {
            headerCut = true;
            break;
        }
        const uint8_t tag = bytes[position];
        const uint8_t first = bytes[position + 1];
        uint32_t headerLength = 2;
        uint32_t contentLength = first;
        if (first == 0x80) {
            walkError = true;  // the indefinite form is not DER
            break;
        }
        if (first > 0x80) {
            const uint32_t count = first & 0x7Fu;
            if (count > 4) {
                walkError = true;
                break;
            }
            if (left < 2 + count) {
                headerCut = true;
                break;
            }
            contentLength = 0;
            for (uint32_t i = 0; i < count; ++i) {
                contentLength = contentLength << 8 | bytes[position + 2 + i];
            }
            // A length below 0x80 belongs in the short form: 81 05 gives 5 and is refused.
            if (contentLength < 0x80 || contentLength > 0x7FFFFFFF) {
                walkError = true;
                break;
            }
            headerLength = 2 + count;
        }
        const auto depth = static_cast<uint32_t>(reader->depth);
        if (depth > 0) {
            const uint64_t whole = uint64_t{headerLength} + contentLength;
            if (whole > reader->remaining[depth - 1]) {
                walkError = true;
                break;
            }
            // The parent pays for header and content as soon as the header is read, so its slot
            // reaches 0 at its last child. For 30 04 05 00 05 00, slot 0 goes from 4 to 2 to 0.
            reader->remaining[depth - 1] -= static_cast<uint32_t>(whole);
        }
        const bool constructed = (tag & 0x20) != 0;
        if (constructed && contentLength > 0) {
            if (depth >= kDerMaxDepth) {
                walkError = true;
                break;
            }
            reader->remaining[depth] = contentLength;
            reader->depth = static_cast<int32_t>(depth + 1);
        } else {
            // Nothing opens below this element, so enclosing elements that are used up close with
            // it, innermost first. When none stays open, the whole value is complete and depth
            // becomes -1.
            uint32_t open = depth;
            while (open > 0 && reader->remaining[open - 1] == 0) {
                --open;
            }
            reader->depth = open == 0 ? -1 : static_cast<int32_t>(open);
            reader->pendingContent = constructed ? 0 : contentLength;
        }
        reader->current = {static_cast<uint8_t>(depth), tag, static_cast<uint8_t>(headerLength),
                           contentLength};
        matchHeader(&reader->requestKeyMatcher, reader->current);
        matchHeader(&reader->signedAttributesMatcher, reader->current);
        position += headerLength;
    }
    if (walkError) {
        bothGiveUp(reader);
    }
    // Depth can be -1 while content is still owed: 04 05 01 closes the outermost element at its
    // header, yet four bytes are absent. A walk error after a complete value still returns 0, with
    // both matchers given up.
    if (reader->depth == -1 && !headerCut && reader->pendingContent == 0) {
        reader->requestKeyMatcher.callbacks->end(&reader->requestKeyMatcher);
        reader->signedAttributesMatcher.callbacks->end(&reader->signedAttributesMatcher);
        reader->status = kDerFinished;
        return 0;
    }
    bothGiveUp(reader);
    reader->status = kDerMalformed;
    return kDerMalformed;
}

// Step 7 last means an empty attributes element, step 8 at least one attribute. An earlier step
// means the attributes element was absent.
bool requestKeyComplete(const ElementMatcher* matcher) {
    return matcher->state != kGaveUp && (matcher->lastStep == 7 || matcher->lastStep == 8);
}

uint32_t requestKeyKind(const ElementMatcher* matcher) {
    return matcher->keyKind;
}

// keyKind is set at the OID, before the key bits are checked, so ask requestKeyComplete first: a
// length of 64 alone does not show that a key was stored. The pointer leads into the matcher and
// lives no longer than it.
const uint8_t* requestPublicKey(const ElementMatcher* matcher, uint32_t* length) {
    switch (matcher->keyKind) {
        case 1:
        case 2:
            *length = 64;
            return matcher->key;
        case 3:
            *length = 128;
            return matcher->key;
        default:
            *length = 0;
            return nullptr;
    }
}

bool signedAttributesComplete(const ElementMatcher* matcher) {
    return matcher->state != kGaveUp && matcher->lastStep == 3 &&
           matcher->flags == (kSeenContentType | kSeenMessageDigest);
}

// Giving up does not clear the flags, so they tell which types were met, not that the set was
// accepted.
uint32_t signedAttributesSeen(const ElementMatcher* matcher) {
    return matcher->flags;
}

}  // namespace kamvo
