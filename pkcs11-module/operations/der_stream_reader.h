#pragma once

#include <cstdint>
#include <span>

// A one-pass walker over one DER value that drives two fixed element
// matchers without building a tree or allocating: one recognises a PKCS#10
// CertificationRequestInfo and keeps its GOST public key, the other a CMS
// SignedAttributes set carrying a content type and a message digest. The
// card signing path uses it to decide what it is asked to sign.
namespace kamvo {

inline constexpr uint32_t kDerMaxDepth = 20;
inline constexpr uint32_t kRequestKeyCapacity = 128;
inline constexpr int32_t kDerMalformed = -2;
inline constexpr int32_t kDerFinished = -3;

// Flags of the signed-attributes matcher.
inline constexpr uint32_t kSeenContentType = 2;
inline constexpr uint32_t kSeenMessageDigest = 4;

struct DerElement {
    uint8_t depth = 0;
    uint8_t tag = 0;
    uint8_t headerLength = 0;
    uint32_t contentLength = 0;
};

struct ElementMatcher;

struct MatcherCallbacks {
    void (*reset)(ElementMatcher* matcher);
    // Non-zero makes the matcher give up.
    int (*header)(ElementMatcher* matcher, const DerElement& element);
    void (*content)(ElementMatcher* matcher, const DerElement& element, const uint8_t* bytes,
                    uint32_t length);
    void (*end)(ElementMatcher* matcher);
};

struct ElementMatcher {
    // -1 once given up; else step << 16 | depth << 8 | tag of the next
    // expected element.
    int32_t state = 0;
    // 0, or the state taken up when the walk comes back to its depth.
    int32_t resume = 0;
    uint32_t maxDepth = kDerMaxDepth;
    uint32_t flags = 0;
    uint8_t key[kRequestKeyCapacity] = {};
    uint32_t keyKind = 0;
    int32_t lastStep = -1;      // the step the last matched element took
    bool wantsContent = false;  // the content of the element just matched is read
    const MatcherCallbacks* callbacks = nullptr;
};

struct DerStreamReader {
    int32_t status = 0;
    uint32_t remaining[kDerMaxDepth] = {};  // slot k: content left of the open element at depth k
    int32_t depth = 0;                      // of the next element; -1 once the value is complete
    DerElement current;
    uint32_t pendingContent = 0;  // primitive content not yet delivered
    ElementMatcher requestKeyMatcher;
    ElementMatcher signedAttributesMatcher;
};

void derReaderInit(DerStreamReader* reader);
// 0 when the bytes begin with one complete, well-formed value; -2 when it
// is malformed or cut short; -3 when the reader was fed before. Bytes after
// the value make both matchers give up.
int32_t derReaderFeed(DerStreamReader* reader, std::span<const uint8_t> value);

bool requestKeyComplete(const ElementMatcher* matcher);
// 1 GOST R 34.10-2001, 2 GOST R 34.10-2012 256-bit, 3 512-bit, 0 other.
uint32_t requestKeyKind(const ElementMatcher* matcher);
// The request's key (X then Y, little-endian) and its length (64 or 128);
// null for kind 0.
const uint8_t* requestPublicKey(const ElementMatcher* matcher, uint32_t* length);
bool signedAttributesComplete(const ElementMatcher* matcher);
uint32_t signedAttributesSeen(const ElementMatcher* matcher);

}  // namespace kamvo
