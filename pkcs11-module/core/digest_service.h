#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "pkcs11-module/core/hash_context.h"
#include "pkcs11-module/core/service_handles.h"

// The digest service: digests bound to one of the core's hashes by id.
namespace kamvo {

// Hash ids.
inline constexpr uint32_t kHashGost3411_94 = 4;
inline constexpr uint32_t kHashGost3411_2012 = 5;
inline constexpr uint32_t kHashMd2 = 13;
inline constexpr uint32_t kHashMd5 = 14;
inline constexpr uint32_t kHashSha1 = 15;
inline constexpr uint32_t kHashSha224 = 16;
inline constexpr uint32_t kHashSha256 = 17;
inline constexpr uint32_t kHashSha384 = 18;
inline constexpr uint32_t kHashSha512 = 19;
inline constexpr uint32_t kHashSha3 = 20;

// Parameters of ids 5 and 20.
inline constexpr uint32_t kGost3411_2012_256 = 38;
inline constexpr uint32_t kGost3411_2012_512 = 39;
inline constexpr uint32_t kSha3_224 = 40;
inline constexpr uint32_t kSha3_256 = 41;
inline constexpr uint32_t kSha3_384 = 42;
inline constexpr uint32_t kSha3_512 = 43;

inline constexpr uint32_t kDigestMaxSize = 64;

// One digest of the service: unbound until init, then bound to one of the
// core's hashes by id.
class Digest final : public ServiceObject {
public:
    // For id 4 the parameter is the S-box set 1..8 and the start vector must
    // be 32 bytes. Whatever was bound before is released first, so a failed
    // init leaves the digest unbound.
    Status init(uint32_t hashId, uint32_t parameter, const uint8_t* startVector,
                uint32_t startVectorLength);
    Status update(std::span<const uint8_t> data);
    // Writes up to 64 bytes and their count; the hash is then ready for a
    // new message. GOST R 34.11-94 comes least significant byte first.
    Status final(uint8_t* output, uint32_t* lengthOut);
    // update(data) and then final, as one step where the hash has one.
    Status finish(std::span<const uint8_t> data, uint8_t* output, uint32_t* lengthOut);

private:
    std::unique_ptr<HashContext> hash_;  // null while unbound
};

// A new unbound digest, or null when memory runs out.
std::unique_ptr<Digest> makeDigest();

}  // namespace kamvo
