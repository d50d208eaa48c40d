#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pkcs11-module/core/status.h"

// One hash of the core as an object, whichever of the tagged hash records
// holds its state: the digest service keeps one per handle, the HMAC one per
// key, and both drive it the same way.
namespace kamvo {

class HashContext {
public:
    virtual ~HashContext() = default;
    virtual Status update(const uint8_t* data, size_t length) = 0;
    // Writes length() bytes; the hash is then ready for a new message.
    virtual Status final(uint8_t* digest) = 0;
    // update(data, length) and then final(digest): the SHA-2 hashes take a
    // whole message given here in one run of their block function.
    virtual Status finish(const uint8_t* data, size_t length, uint8_t* digest);
    // Starts the message again with what the hash was made with.
    virtual Status restart() = 0;
    virtual uint32_t length() const = 0;
    virtual uint32_t blockLength() const = 0;
};

enum class HashAlgorithm : uint8_t {
    kGost3411_94,
    kStreebog256,
    kStreebog512,
    kMd2,
    kMd5,
    kSha1,
    kSha224,
    kSha256,
    kSha384,
    kSha512,
    kSha3_224,
    kSha3_256,
    kSha3_384,
    kSha3_512,
};

struct HashChoice {
    HashAlgorithm algorithm = HashAlgorithm::kSha256;
    // GOST R 34.11-94 only: its S-box rows (required, else kCoreBadArgument) and
    // a 32-byte start vector, taken as a copy (null: all zero).
    const uint8_t (*sbox)[16] = nullptr;
    const uint8_t* startVector = nullptr;
    // GOST R 34.11-94 only: the digest least significant byte first, as RFC
    // 5831 prints it, rather than as the record writes it.
    bool reversed = false;
};

// The hash made and started, or the status that stopped it.
Result<std::unique_ptr<HashContext>> makeHash(const HashChoice& choice);

}  // namespace kamvo
