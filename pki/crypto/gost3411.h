#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "pki/crypto/gost28147.h"

// GOST R 34.11-94. The parameter set is the substitution-box set of the
// Gost28147 context the hash is built from plus a 32-byte start vector.
namespace icrypto {

inline constexpr size_t kGost3411DigestSize = 32;
inline constexpr size_t kGost3411BlockSize = 32;
// The substitution-box sets (Gost28147's) of the hash's two parameter sets.
inline constexpr int kGost3411CryptoProSboxSet = 6;
inline constexpr int kGost3411TestSboxSet = 0;

// 256-bit values are four 64-bit words, least significant first.
struct HashRecord {
    Gost28147Tables tables{};
    uint64_t length[4] = {};  // message length in bits
    uint64_t startVector[4] = {};
    uint64_t sum[4] = {};
    uint64_t h[4] = {};
    uint8_t buffer[kGost3411BlockSize] = {};
    uint32_t buffered = 0;
    uint32_t ready = 0;
};

// Flat layer; each returns kOk or an error code. A record is sound from its
// construction and ready once hashInit has run.
HashRecord* hashNew();
int hashInit(HashRecord* record, const SboxRecord* sbox, const uint8_t* startVector);
int hashUpdate(HashRecord* record, const uint8_t* data, size_t length);
// Writes the digest most significant byte first, then resets.
int hashFinal(HashRecord* record, uint8_t* digest);
int hashReset(HashRecord* record);
void hashFree(HashRecord* record);

class Gost3411 {
public:
    // The first 32 bytes of startVector are used.
    Gost3411(const Gost28147& cipher, const Bytes& startVector);
    ~Gost3411();
    Gost3411(const Gost3411&) = delete;
    Gost3411& operator=(const Gost3411&) = delete;

    void update(const Bytes& data);
    void update(const uint8_t* data, size_t length);
    // The digest least significant byte first (as carried in certificates,
    // CMS and signatures), or reversed. The context then starts a new message.
    Bytes final(bool reversed);

private:
    void release() noexcept;

    HashRecord* record_ = nullptr;
};

// One-shot hash with the test parameter set and a zero start vector, most
// significant byte first.
Bytes gost3411Hash(const Bytes& data);

}  // namespace icrypto
