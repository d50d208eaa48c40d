/*
 * Builds keyed hashes and derives keys from them. An HmacContext is keyed once over a hash from
 * makeHash, then takes updates and one final; the one-shot functions wrap that cycle, and PBKDF2
 * repeats it for each round. cryptoKeyDerive copies a registry key, derives 32 bytes by its mode
 * (mode 0 uses the key's own bytes) and hands them to cryptoKeyFromBytes, which cuts them to the
 * target's size and registers the result. Working buffers of pads, digests and derived keys are
 * overwritten before return.
 */
#include "pkcs11-module/core/hmac_kdf.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/service_handles.h"
#include "pki/crypto/gost28147_keywrap.h"
#include "pki/crypto/gost3412_cms.h"

namespace kamvo {

namespace {

// The hash of an HMAC hash id; the S-box rows serve id 8 only.
HashChoice hmacHashChoice(uint32_t hashId, SboxRows sbox) {
    // The order must follow the hash ids, which start at 1: id 5 reads index 4, SHA-256. There is
    // no range check here, so callers test the id first; id 0 would wrap to a huge index.
    static constexpr HashAlgorithm kAlgorithms[] = {
        HashAlgorithm::kMd2,         HashAlgorithm::kMd5,         HashAlgorithm::kSha1,
        HashAlgorithm::kSha224,      HashAlgorithm::kSha256,      HashAlgorithm::kSha384,
        HashAlgorithm::kSha512,      HashAlgorithm::kGost3411_94, HashAlgorithm::kStreebog256,
        HashAlgorithm::kStreebog512,
    };
    return {kAlgorithms[hashId - kHmacMd2], sbox};
}

bool isHmacHashId(uint32_t hashId) {
    return hashId >= kHmacMd2 && hashId <= kHmacStreebog512;
}

struct TargetShape {
    uint32_t target;
    uint8_t keyType;
    uint32_t bytes;  // 0: all that is given
};

// Ids 4 to 8 have no row and are answered with kCoreUnsupported. No row asks for more than 32
// bytes, which is what the derivation modes other than 0 produce.
constexpr TargetShape kTargets[] = {
    {0, kKeyGenericSecret, 0}, {1, kKeyGost28147, 32}, {2, kKeyMagma, 32},
    {3, kKeyKuznyechik, 32},   {9, kKeyAes128, 16},    {10, kKeyAes192, 24},
    {11, kKeyAes256, 32},      {12, kKeyDes3, 24},
};

}  // namespace

Result<std::unique_ptr<HmacContext>> HmacContext::make(uint32_t hashId,
                                                       std::span<const uint8_t> key,
                                                       SboxRows sbox) {
    if (!isHmacHashId(hashId)) {
        return kCoreUnsupported;
    }
    return make(hmacHashChoice(hashId, sbox), key);
}

Result<std::unique_ptr<HmacContext>> HmacContext::make(const HashChoice& choice,
                                                       std::span<const uint8_t> key) {
    // The constructor is private and a failed allocation becomes a status, hence the nothrow new.
    // A context whose keying fails is destroyed here and does not reach the caller.
    std::unique_ptr<HmacContext> context(new (std::nothrow) HmacContext());
    if (context == nullptr) {
        return kCoreNoMemory;
    }
    const Status status = context->keyWith(choice, key);
    if (status != kStatusOk) {
        return status;
    }
    return context;
}

// XOR with 0x36 or 0x5C turns a pad back into the key, so both pads are wiped as key material.
HmacContext::~HmacContext() {
    fillBuffer(innerPad_, 0, sizeof innerPad_);
    fillBuffer(outerPad_, 0, sizeof outerPad_);
}

// Prepares both pads and absorbs the inner one at once, so update only has to pass message bytes
// on. hash_ and ready_ are set last, after the other steps have succeeded.
Status HmacContext::keyWith(const HashChoice& choice, std::span<const uint8_t> key) {
    Result<std::unique_ptr<HashContext>> made = makeHash(choice);
    if (!made.ok()) {
        return made.status();
    }
    HashContext& hash = *made.value();
    blockLength_ = hash.blockLength();
    outputLength_ = hash.length();
    Status status = kStatusOk;
    uint8_t hashedKey[64];
    // Only a key longer than the block is replaced by its digest: with SHA-256, 64 bytes are used
    // as they are and 65 become a 32-byte key. The same object then computes the inner hash, so it
    // must be restarted after final.
    if (key.size() > blockLength_) {
        status = hash.update(key.data(), key.size());
        if (status == kStatusOk) {
            status = hash.final(hashedKey);
        }
        if (status == kStatusOk) {
            status = hash.restart();
        }
        key = std::span(hashedKey, hash.length());
    }
    if (status == kStatusOk) {
        // Filling the whole block first has the effect of zero padding a short key: with a 20-byte
        // key and a 64-byte block, bytes 20 to 63 keep the plain constants.
        std::memset(innerPad_, 0x36, blockLength_);
        std::memset(outerPad_, 0x5C, blockLength_);
        for (size_t i = 0; i < key.size(); ++i) {
            innerPad_[i] ^= key[i];
            outerPad_[i] ^= key[i];
        }
        status = hash.update(innerPad_, blockLength_);
    }
    // Comes before the status test so that the failing path clears the key's digest too.
    fillBuffer(hashedKey, 0, sizeof hashedKey);
    if (status != kStatusOk) {
        return status;
    }
    hash_ = std::move(made.value());
    ready_ = true;
    return kStatusOk;
}

Status HmacContext::update(std::span<const uint8_t> data) {
    if (!ready_) {
        return kCoreBadHandle;
    }
    return hash_->update(data.data(), data.size());
}

// Computes H(outer pad || H(inner pad || message)) with a single hash object. A buffer shorter
// than the digest is refused before the hash is touched, so the caller can try again with a larger
// one.
Status HmacContext::final(std::span<uint8_t> mac) {
    if (!ready_ || mac.size() < outputLength_) {
        return kCoreBadHandle;
    }
    HashContext& hash = *hash_;
    // Holds the outer pad followed by the inner digest; the largest case is SHA-512 with 128 + 64
    // = 192 bytes.
    uint8_t work[256];
    std::memcpy(work, outerPad_, blockLength_);
    Status status = hash.final(work + blockLength_);
    if (status == kStatusOk) {
        status = hash.restart();
    }
    if (status == kStatusOk) {
        status = hash.update(work, blockLength_ + outputLength_);
    }
    if (status == kStatusOk) {
        status = hash.final(mac.data());
    }
    fillBuffer(work, 0, sizeof work);
    // Cleared on failure as well, since the inner hash has been finished by then and the message
    // cannot be continued.
    ready_ = false;
    return status;
}

// The parts are hashed back to back without a separator, so "ab" and "c" give the same digest as
// "a" and "bc". Id 8 is refused because no S-box rows are passed on here.
Status hashOfParts(uint32_t hashId, std::span<const uint8_t> first, std::span<const uint8_t> second,
                   uint8_t* output, uint32_t* lengthOut) {
    if (hashId < kHmacMd2 || hashId > kHmacStreebog512 || hashId == kHmacGost3411_94) {
        return kCoreUnsupported;
    }
    Result<std::unique_ptr<HashContext>> made = makeHash(hmacHashChoice(hashId, nullptr));
    if (!made.ok()) {
        return made.status();
    }
    HashContext& hash = *made.value();
    Status status = hash.update(first.data(), first.size());
    if (status == kStatusOk) {
        status = hash.update(second.data(), second.size());
    }
    if (status == kStatusOk) {
        status = hash.final(output);
    }
    if (status == kStatusOk && lengthOut != nullptr) {
        *lengthOut = hash.length();
    }
    return status;
}

namespace {

// The span given to final is built from the hash's own length, so final's size check cannot notice
// a short buffer: output must have room for the full digest. lengthOut is written only on success,
// which pbkdf2With relies on.
Status hmacOneShotChoice(const HashChoice& choice, std::span<const uint8_t> data,
                         std::span<const uint8_t> key, uint8_t* output, uint32_t* lengthOut) {
    Result<std::unique_ptr<HmacContext>> made = HmacContext::make(choice, key);
    if (!made.ok()) {
        return made.status();
    }
    HmacContext& context = *made.value();
    Status status = context.update(data);
    if (status == kStatusOk) {
        status = context.final(std::span(output, context.length()));
    }
    if (status == kStatusOk && lengthOut != nullptr) {
        *lengthOut = context.length();
    }
    return status;
}

Status hmacOneShot(uint32_t hashId, SboxRows sbox, std::span<const uint8_t> data,
                   std::span<const uint8_t> key, uint8_t* output, uint32_t* lengthOut) {
    if (!isHmacHashId(hashId)) {
        return kCoreUnsupported;
    }
    return hmacOneShotChoice(hmacHashChoice(hashId, sbox), data, key, output, lengthOut);
}

// PBKDF2 (RFC 8018, section 5.2) with a pseudo-random function
// prf(data, output, lengthOut): an HMAC keyed with the password.
template <typename Prf>
Status pbkdf2With(Prf&& prf, std::span<const uint8_t> salt, std::span<uint8_t> output,
                  uint32_t iterations);

}  // namespace

Status hmacCompute(uint32_t hashId, std::span<const uint8_t> data, std::span<const uint8_t> key,
                   uint8_t* output, uint32_t* lengthOut) {
    return hmacOneShot(hashId, nullptr, data, key, output, lengthOut);
}

Status hmacGost3411_94(uint32_t sboxSet, const uint8_t* key, size_t keyLength, const uint8_t* data,
                       size_t dataLength, uint8_t* output) {
    const SboxRows rows = gost28147SboxSet(sboxSet);
    if (rows == nullptr) {
        return kCoreBadArgument;
    }
    return hmacOneShot(kHmacGost3411_94, rows, std::span(data, dataLength),
                       std::span(key, keyLength), output, nullptr);
}

// The function handed to pbkdf2With keys a new HMAC with the password on each call, so a password
// longer than the hash's block is hashed again in every round.
Status pbkdf2(uint32_t hashId, std::span<const uint8_t> password, std::span<const uint8_t> salt,
              std::span<uint8_t> output, uint32_t iterations) {
    if (!isHmacHashId(hashId)) {
        return kCoreUnsupported;
    }
    if (hashId == kHmacGost3411_94) {
        // hmacCompute passes no S-box set, which id 8 needs.
        const HashChoice choice = hmacHashChoice(hashId, gost28147SboxSet(7));
        return pbkdf2With(
            [&](std::span<const uint8_t> data, uint8_t* out, uint32_t* lengthOut) {
                return hmacOneShotChoice(choice, data, password, out, lengthOut);
            },
            salt, output, iterations);
    }
    return pbkdf2With(
        [&](std::span<const uint8_t> data, uint8_t* out, uint32_t* lengthOut) {
            return hmacCompute(hashId, data, password, out, lengthOut);
        },
        salt, output, iterations);
}

// The caller picks the S-box set here, and the last field of the choice selects the other digest
// byte order, so the keys are not interchangeable with those of pbkdf2 under id 8.
Status pbkdf2Gost3411_94Standard(uint32_t sboxSet, std::span<const uint8_t> password,
                                 std::span<const uint8_t> salt, std::span<uint8_t> output,
                                 uint32_t iterations) {
    const SboxRows sbox = gost28147SboxSet(sboxSet);
    if (sbox == nullptr) {
        return kCoreBadArgument;
    }
    // The digest as RFC 5831 prints it, the form other libraries key their
    // HMAC with.
    const HashChoice choice{HashAlgorithm::kGost3411_94, sbox, nullptr, true};
    return pbkdf2With(
        [&](std::span<const uint8_t> data, uint8_t* out, uint32_t* lengthOut) {
            return hmacOneShotChoice(choice, data, password, out, lengthOut);
        },
        salt, output, iterations);
}

namespace {

// Each output block is the XOR of a chain of HMACs, the first over salt || counter and each later
// one over the HMAC before it. With a 32-byte hash, 45 bytes of output take all of block 1 and 13
// bytes of block 2. After a failure output may hold finished blocks, so it counts only with
// kStatusOk.
template <typename Prf>
Status pbkdf2With(Prf&& prf, std::span<const uint8_t> salt, std::span<uint8_t> output,
                  uint32_t iterations) {
    // The salt limit keeps the length with its 4-byte counter within 32 bits: 0xFFFFFFFB + 4 =
    // 0xFFFFFFFF.
    if (iterations == 0 || output.empty() || salt.empty() || salt.size() > 0xFFFFFFFBu ||
        output.size() > 0xFFFFFFFFu) {
        return kCoreBadArgument;
    }
    const auto saltLength = static_cast<uint32_t>(salt.size());
    const auto outputLength = static_cast<uint32_t>(output.size());
    uint32_t hLength = 0;  // the HMAC's length, known from its first block
    const std::unique_ptr<uint8_t[]> owned = makeNothrowBuffer(size_t{saltLength} + 4);
    if (owned == nullptr) {
        return kCoreBadArgument;
    }
    uint8_t* block = owned.get();
    std::memcpy(block, salt.data(), saltLength);
    uint8_t t[64];
    uint8_t u[64];
    Status status = kStatusOk;
    uint32_t written = 0;
    for (uint32_t index = 1; status == kStatusOk && written < outputLength; ++index) {
        // The block number starts at 1 and is stored most significant byte first, so block 2 ends
        // in 00 00 00 02. The salt before it stays in place.
        block[saltLength] = static_cast<uint8_t>(index >> 24);
        block[saltLength + 1] = static_cast<uint8_t>(index >> 16);
        block[saltLength + 2] = static_cast<uint8_t>(index >> 8);
        block[saltLength + 3] = static_cast<uint8_t>(index);
        status = prf(std::span(block, size_t{saltLength} + 4), u, &hLength);
        // If the very first call fails, hLength is still 0 and nothing is copied; the status then
        // ends both loops.
        std::memcpy(t, u, hLength);
        for (uint32_t round = 1; status == kStatusOk && round < iterations; ++round) {
            // u is both message and output, which works because the HMAC absorbs the whole message
            // before it writes the MAC.
            status = prf(std::span(u, hLength), u, nullptr);
            for (uint32_t i = 0; i < hLength; ++i) {
                t[i] ^= u[i];
            }
        }
        if (status == kStatusOk) {
            const uint32_t take = std::min(outputLength - written, hLength);
            std::memcpy(output.data() + written, t, take);
            written += take;
        }
    }
    fillBuffer(t, 0, sizeof t);
    fillBuffer(u, 0, sizeof u);
    fillBuffer(block, 0, size_t{saltLength} + 4);
    return status;
}

}  // namespace

Status kdfTreeGost3411_2012_256(std::span<const uint8_t> key, uint32_t lengthBits,
                                uint32_t counterBytes, std::span<const uint8_t> seed,
                                uint8_t* output) {
    const size_t keyLength = key.size();
    static const Bytes kLabel = {0x26, 0xBD, 0xB8, 0x78};
    // Only whole 32-byte HMAC outputs can be asked for: 512 bits give 64 bytes, 300 are refused.
    // No output size is passed in, so the caller must provide lengthBits / 8 bytes.
    if (keyLength < 32 || keyLength > 64 || counterBytes < 1 || counterBytes > 4 ||
        lengthBits == 0 || lengthBits % 256 != 0) {
        return kCoreBadArgument;
    }
    Bytes keyCopy(key.begin(), key.end());
    Bytes derived = icrypto::kdfTreeGost3411_2012_256(
        keyCopy, kLabel, Bytes(seed.begin(), seed.end()), lengthBits / 8, counterBytes);
    std::memcpy(output, derived.data(), derived.size());
    fillBuffer(keyCopy.data(), 0, keyCopy.size());
    fillBuffer(derived.data(), 0, derived.size());
    return kStatusOk;
}

Status gost28147DiversifyKek(uint32_t sboxSet, const uint8_t* key, const uint8_t* ukm,
                             uint8_t* output) {
    const SboxRows rows = gost28147SboxSet(sboxSet);
    if (rows == nullptr) {
        return kCoreBadArgument;
    }
    icrypto::gost28147DiversifyKek(rows, key, ukm, output);
    return kStatusOk;
}

// A longer input is cut to its leading bytes, not refused: 24 bytes for target 9 register the
// first 16 as an AES-128 key, while target 1 needs 32 and answers kCoreBadArgument.
Result<CryptoHandle> cryptoKeyFromBytes(std::span<const uint8_t> bytes, uint32_t target) {
    const auto* shape = std::find_if(std::begin(kTargets), std::end(kTargets),
                                     [target](const TargetShape& s) { return s.target == target; });
    if (shape == std::end(kTargets)) {
        return kCoreUnsupported;
    }
    if (bytes.size() < shape->bytes) {
        return kCoreBadArgument;
    }
    const size_t take = shape->bytes == 0 ? bytes.size() : shape->bytes;
    return keyRegistry().add({shape->keyType, bytes.first(take)});
}

// The mode, S-box set and key length are checked before deriving, but the target only afterwards
// in cryptoKeyFromBytes, so an unknown target is refused after the derivation has run.
Result<CryptoHandle> cryptoKeyDerive(CryptoHandle keyHandle, const KeyDerivation& derivation) {
    const std::optional<KeyCopy> copied = keyRegistry().copy(keyHandle);
    if (!copied) {
        return kCoreUnknownKey;
    }
    const KeyCopy& source = *copied;
    const uint32_t mode = derivation.mode;
    const uint32_t sboxSet = derivation.sboxSet;
    const uint8_t* ukm = derivation.ukm.data();
    const auto ukmLength = static_cast<uint32_t>(derivation.ukm.size());
    if (mode > 8) {
        return kCoreBadArgument;
    }
    if (mode == 0) {
        return cryptoKeyFromBytes(source.bytes(), derivation.target);
    }
    // Modes 3 to 7 use no S-box, so a null result is ignored for them.
    const SboxRows rows = gost28147SboxSet(sboxSet);
    if ((mode == 1 || mode == 2 || mode == 8) && rows == nullptr) {
        return kCoreBadArgument;
    }
    if (mode >= 3 && mode <= 7 && (source.keyLength < 32 || source.keyLength > 64)) {
        return kCoreBadArgument;
    }
    uint8_t derived[32];
    Status status = kStatusOk;
    switch (mode) {
        case 1: {
            Result<std::unique_ptr<HashContext>> hash =
                makeHash({HashAlgorithm::kGost3411_94, rows, nullptr, false});
            status = hash.status();
            if (status == kStatusOk) {
                status = hash.value()->update(source.key.data(), source.keyLength);
            }
            if (status == kStatusOk) {
                status = hash.value()->update(ukm, ukmLength);
            }
            if (status == kStatusOk) {
                status = hash.value()->final(derived);
            }
            break;
        }
        // The buffer is laid out as the outer message: the inner MAC fills the first 32 bytes and
        // the UKM follows, so an 8-byte UKM makes a 40-byte message.
        case 2: {
            const std::unique_ptr<uint8_t[]> owned = makeNothrowBuffer(size_t{ukmLength} + 32);
            if (owned == nullptr) {
                return kCoreNoMemory;
            }
            uint8_t* chained = owned.get();
            status = hmacGost3411_94(sboxSet, source.key.data(), source.keyLength, ukm, ukmLength,
                                     chained);
            if (status == kStatusOk) {
                if (ukmLength != 0) {
                    std::memcpy(chained + 32, ukm, ukmLength);
                }
                status = hmacGost3411_94(sboxSet, source.key.data(), source.keyLength, chained,
                                         size_t{ukmLength} + 32, derived);
            }
            fillBuffer(chained, 0, size_t{ukmLength} + 32);
            break;
        }
        // The diversification takes the UKM as a bare pointer without a length, so its size has to
        // be checked here.
        case 8:
            if (ukm == nullptr || ukmLength < 8) {
                return kCoreBadArgument;
            }
            status = gost28147DiversifyKek(sboxSet, source.key.data(), ukm, derived);
            break;
        default: {
            // Indexed by mode - 3: modes 3 and 4 both use a 1-byte counter, mode 7 a 4-byte one.
            // The 256 bits asked for fill derived exactly.
            static constexpr uint32_t kCounterBytes[] = {1, 1, 2, 3, 4};
            status = kdfTreeGost3411_2012_256(std::span(source.key.data(), source.keyLength), 256,
                                              kCounterBytes[mode - 3], std::span(ukm, ukmLength),
                                              derived);
            break;
        }
    }
    // Starts out holding the status, so a failed derivation is returned as it is; on success the
    // new handle or the registration's own error replaces it.
    Result<CryptoHandle> made = status;
    if (status == kStatusOk) {
        made = cryptoKeyFromBytes(derived, derivation.target);
    }
    fillBuffer(derived, 0, sizeof derived);
    return made;
}

}  // namespace kamvo
