#pragma once

// The 64-byte block that PKCS#11 tokens and the Zembra device keep with each
// key (in a label or a data object), followed by its payload, usually the
// key's binary record:
//   0  4  "umvf"
//   4  1  allowed password attempts; 0: the key has no password
//   5  1  failed attempts so far
//   6  32 password hash
//   38 1  crypto type index: "ccom33", "ccom34", "ccom341", "ccom35"
//   39 25 zero in a new block, never read
//   64 …  payload
// In labels and text attributes the whole block is Base64 text.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"

class KeyMetaInfo {
public:
    static constexpr size_t kHeaderSize = 64;
    static constexpr size_t kPasswordHashSize = 32;

    // The default block: the magic and 60 zero bytes.
    KeyMetaInfo();
    // A block of at least 64 bytes that begins with the magic is kept whole;
    // anything else is AccessDenied, or the default block when allowDefault.
    KeyMetaInfo(const Bytes& block, bool allowDefault);
    // The same after Base64 decoding (malformed text fails in the decoder).
    KeyMetaInfo(std::string_view base64, bool allowDefault);

    // The Base64 text of the whole block, as bytes.
    Bytes toBytes() const;
    const Bytes& block() const noexcept { return block_; }

    uint8_t maxAttempts() const { return block_[kMaxAttemptsOffset]; }
    void setMaxAttempts(uint8_t count) { block_[kMaxAttemptsOffset] = count; }
    uint8_t failedAttempts() const { return block_[kFailedAttemptsOffset]; }
    void setFailedAttempts(uint8_t count) { block_[kFailedAttemptsOffset] = count; }
    bool hasPassword() const { return maxAttempts() != 0; }

    Bytes passwordHash() const;
    // std::invalid_argument unless the hash has 32 bytes.
    void setPasswordHash(const Bytes& hash);

    // UnknownCryptoType for an index outside the list.
    std::string cryptoType() const;
    // UnsupportedCryptoType (or UnknownCryptoType) for an id outside the list.
    void setCryptoType(std::string_view cryptoType);

    // The payload: everything after the header.
    Bytes data() const;
    // Replaces the payload; the header keeps its values.
    void setData(const Bytes& data);

private:
    static constexpr size_t kMaxAttemptsOffset = 4;
    static constexpr size_t kFailedAttemptsOffset = 5;
    static constexpr size_t kPasswordHashOffset = 6;
    static constexpr size_t kCryptoTypeOffset = 38;

    Bytes block_;
};
