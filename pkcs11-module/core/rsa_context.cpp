#include "pkcs11-module/core/rsa_context.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>

#include "pkcs11-module/core/hmac_kdf.h"
#include "pkcs11-module/core/service_handles.h"
#include "pki/crypto/rsa_pkcs1.h"

namespace kamvo {

namespace {

// A block of the largest modulus; it may hold a decrypted message, so it is
// wiped when it goes.
class WipedBlock {
public:
    WipedBlock() = default;
    ~WipedBlock() { fillBuffer(bytes, 0, sizeof bytes); }
    WipedBlock(const WipedBlock&) = delete;
    WipedBlock& operator=(const WipedBlock&) = delete;

    uint8_t bytes[kRsaMaxModulusBytes] = {};
};

// The codes the operations' failures carry beside their base status, as
// the integer library of earlier versions numbered them.
constexpr int kIntegerBadInput = -0x0004;
constexpr int kIntegerNoMemory = -0x0010;

Status libraryFailure(Status base, int code) {
    return statusOf(statusCode(base) + static_cast<uint32_t>(code));
}

// Bits of a big-endian number.
size_t bitLength(std::span<const uint8_t> number) {
    for (size_t i = 0; i < number.size(); ++i) {
        if (number[i] != 0) {
            return 8 * (number.size() - i) - static_cast<size_t>(__builtin_clz(number[i]) - 24);
        }
    }
    return 0;
}

// The hashes of the hash ids: the DigestInfo a signature carries (MD5 is not
// accepted) and the digest length; OAEP takes SHA-1 and SHA-256/384/512.
struct RsaHash {
    uint32_t hashId;
    icrypto::Pkcs1Digest kind;
    uint32_t length;
    bool oaep;
};

constexpr RsaHash kHashes[] = {
    {kRsaHashNone, icrypto::Pkcs1Digest::bare, 0, false},
    {kRsaHashSha1, icrypto::Pkcs1Digest::sha1, 20, true},
    {kRsaHashSha224, icrypto::Pkcs1Digest::sha224, 28, false},
    {kRsaHashSha256, icrypto::Pkcs1Digest::sha256, 32, true},
    {kRsaHashSha384, icrypto::Pkcs1Digest::sha384, 48, true},
    {kRsaHashSha512, icrypto::Pkcs1Digest::sha512, 64, true},
};

const RsaHash* hashOf(uint32_t hashId) {
    for (const RsaHash& hash : kHashes) {
        if (hash.hashId == hashId) {
            return &hash;
        }
    }
    return nullptr;
}

// Digest lengths of the OAEP hashes; 0 for the others.
uint32_t oaepHashLength(uint32_t hashId) {
    const RsaHash* hash = hashOf(hashId);
    return hash != nullptr && hash->oaep ? hash->length : 0;
}

// Copies a decoded message out when it fits.
Result<size_t> deliverMessage(std::span<const uint8_t> message, std::span<uint8_t> output) {
    if (message.size() > output.size()) {
        return kCoreBufferTooSmall;
    }
    std::copy(message.begin(), message.end(), output.begin());
    return message.size();
}

// MGF1 with SHA-1, SHA-256, SHA-384 or SHA-512 (hash ids 3, 5, 6, 7); another
// id leaves the mask zero.
void mgf1(uint32_t hashId, const uint8_t* seed, uint32_t seedLength, uint8_t* mask,
          uint32_t maskLength) {
    std::memset(mask, 0, maskLength);
    if (oaepHashLength(hashId) == 0) {
        return;
    }
    uint8_t digest[64];
    uint32_t digestLength = 0;
    uint32_t counter = 0;
    for (uint32_t done = 0; done < maskLength; done += digestLength, ++counter) {
        const uint8_t counterBytes[4] = {
            static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
            static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
        if (hashOfParts(hashId, std::span(seed, seedLength), std::span(counterBytes, 4), digest,
                        &digestLength) != kStatusOk) {
            std::memset(mask, 0, maskLength);
            break;
        }
        std::memcpy(mask + done, digest, std::min(digestLength, maskLength - done));
    }
    fillBuffer(digest, 0, sizeof digest);
}

}  // namespace

uint32_t rsaExponentOfCode(uint32_t code) {
    switch (code) {
        case kRsaExponent3:
            return 3;
        case kRsaExponent10001:
            return 10001;
        case kRsaExponent65537:
            return 65537;
        default:
            return 0;
    }
}

Result<std::unique_ptr<RsaContext>> RsaContext::make(uint32_t modulusBits, uint32_t publicExponent,
                                                     std::span<const uint8_t> privateExponent,
                                                     std::span<const uint8_t> modulus) {
    std::unique_ptr<RsaContext> context(new (std::nothrow) RsaContext());
    if (context == nullptr) {
        return kCoreNoMemory;
    }
    const Status status = context->load(modulusBits, publicExponent, privateExponent, modulus);
    if (status != kStatusOk) {
        return status;
    }
    return context;
}

RsaContext::~RsaContext() {
    if (!privateExponent_.empty()) {
        fillBuffer(privateExponent_.data(), 0, privateExponent_.size());
    }
}

Status RsaContext::load(uint32_t modulusBits, uint32_t publicExponent,
                        std::span<const uint8_t> privateExponent,
                        std::span<const uint8_t> modulus) {
    const size_t k = (size_t{modulusBits} + 7) / 8;
    if (modulusBits < 128 || publicExponent < 3 || modulus.size() < k ||
        (!privateExponent.empty() && privateExponent.size() < k)) {
        return kCoreDataInvalid;
    }
    if (bitLength(modulus.first(k)) != modulusBits) {
        return kCoreBadArgument;
    }
    try {
        modulus_.assign(modulus.begin(), modulus.begin() + static_cast<std::ptrdiff_t>(k));
        modulusLength_ = static_cast<uint32_t>(k);
        if ((modulus_.back() & 1) != 0 && modulusLengthFits()) {
            montgomery_ = icrypto::MontgomeryModulus::recent(modulus_);
        }
        for (int i = 0; i < 4; ++i) {
            publicExponent_[i] = static_cast<uint8_t>(publicExponent >> (24 - 8 * i));
        }
        if (!privateExponent.empty()) {
            privateExponent_.assign(privateExponent.begin(),
                                    privateExponent.begin() + static_cast<std::ptrdiff_t>(k));
            hasPrivateExponent_ = bitLength(privateExponent_) != 0;
        }
    } catch (const std::bad_alloc&) {
        return kCoreNoMemory;
    }
    return kStatusOk;
}

bool RsaContext::modulusLengthFits() const {
    return modulusLength_ >= kRsaMinModulusBytes && modulusLength_ <= kRsaMaxModulusBytes;
}

Status RsaContext::exponentiate(const uint8_t* input, std::span<const uint8_t> exponent,
                                bool secret, uint8_t* block, Status failureBase) {
    const size_t k = modulusLength_;
    // Same lengths: the byte order is the numbers' order.
    if (!std::lexicographical_compare(input, input + k, modulus_.begin(), modulus_.end())) {
        return kCoreDataInvalid;
    }
    if (!montgomery_) {
        return libraryFailure(failureBase, kIntegerBadInput);
    }
    try {
        const std::span<const uint8_t> base(input, k);
        if (secret) {
            montgomery_->powerSecret(base, exponent, std::span(block, k));
        } else {
            montgomery_->powerPublic(base, exponent, std::span(block, k));
        }
    } catch (const std::bad_alloc&) {
        return libraryFailure(failureBase, kIntegerNoMemory);
    }
    return kStatusOk;
}

Status RsaContext::verify(uint32_t hashId, std::span<const uint8_t> hash,
                          std::span<const uint8_t> signature) {
    if (!modulusLengthFits()) {
        return kCoreDataInvalid;
    }
    if (signature.size() < modulusLength_ || (hash.data() == nullptr && !hash.empty())) {
        return kCoreBadArgument;
    }
    uint8_t block[kRsaMaxModulusBytes];
    const Status status =
        exponentiate(signature.data(), publicExponent_, false, block, kCoreRsaPublicOpFailure);
    if (status != kStatusOk) {
        return status;
    }
    const RsaHash* known = hashOf(hashId);
    if (known == nullptr) {
        return kCoreRsaBadBlock;
    }
    const icrypto::Pkcs1Digest kind = known->kind;
    const std::span<const uint8_t> em(block, modulusLength_);
    if (icrypto::pkcs1v15BlockMatches(em, kind, hash)) {
        return kStatusOk;
    }
    // The block's own last bytes as the digest tell a well-formed signature
    // over another hash from a block that is not in the expected form.
    if (hash.size() < em.size() && icrypto::pkcs1v15BlockMatches(em, kind, em.last(hash.size()))) {
        return kCoreSignatureInvalid;
    }
    return kCoreRsaBadBlock;
}

Status RsaContext::privateOperation(const uint8_t* input, uint8_t* block) {
    // A public key has no private exponent to decrypt with.
    if (!hasPrivateExponent_) {
        return kCoreBadHandle;
    }
    return exponentiate(input, privateExponent_, true, block, kCoreRsaPrivateOpFailure);
}

Result<size_t> RsaContext::decryptPkcs1v15(std::span<const uint8_t> input,
                                           std::span<uint8_t> output) {
    if (!modulusLengthFits()) {
        return kCoreDataInvalid;
    }
    if (input.size() < modulusLength_) {
        return kCoreBadArgument;
    }
    WipedBlock block;
    const Status status = privateOperation(input.data(), block.bytes);
    if (status != kStatusOk) {
        return status;
    }
    const uint32_t k = modulusLength_;
    const uint8_t* em = block.bytes;
    if (em[0] != 0x00 || em[1] != 0x02) {
        return kCoreRsaBadBlock;
    }
    // The separator must leave at least one byte of message.
    const uint8_t* separator = std::find(em + 2, em + k - 1, 0x00);
    if (separator == em + k - 1) {
        return kCoreRsaBadBlock;
    }
    return deliverMessage(std::span(separator + 1, em + k), output);
}

Result<size_t> RsaContext::decryptOaep(uint32_t hashId, std::span<const uint8_t> input,
                                       std::span<uint8_t> output) {
    const uint32_t hLen = oaepHashLength(hashId);
    if (hLen == 0 || !modulusLengthFits()) {
        return kCoreDataInvalid;
    }
    const uint32_t k = modulusLength_;
    if (k < 2 * hLen + 2) {
        return kCoreBadDataLength;
    }
    if (input.size() < k) {
        return kCoreBadArgument;
    }
    WipedBlock em;
    Status status = privateOperation(input.data(), em.bytes);
    if (status != kStatusOk) {
        return status;
    }
    if (em.bytes[0] != 0x00) {
        return kCoreDataInvalid;
    }
    const uint32_t dbLength = k - hLen - 1;
    const uint8_t* maskedSeed = em.bytes + 1;
    const uint8_t* maskedDb = em.bytes + 1 + hLen;
    WipedBlock seed;
    WipedBlock db;
    mgf1(hashId, maskedDb, dbLength, seed.bytes, hLen);
    for (uint32_t i = 0; i < hLen; ++i) {
        seed.bytes[i] ^= maskedSeed[i];
    }
    mgf1(hashId, seed.bytes, hLen, db.bytes, dbLength);
    for (uint32_t i = 0; i < dbLength; ++i) {
        db.bytes[i] ^= maskedDb[i];
    }
    uint8_t labelHash[64];
    static constexpr uint8_t kEmpty[1] = {};
    status = hashOfParts(hashId, std::span(kEmpty, 0), std::span(kEmpty, 0), labelHash, nullptr);
    if (status != kStatusOk) {
        return status;
    }
    if (std::memcmp(db.bytes, labelHash, hLen) != 0) {
        return kCoreDataInvalid;
    }
    const uint8_t* end = db.bytes + dbLength;
    const uint8_t* separator = std::find(static_cast<const uint8_t*>(db.bytes + hLen), end, 0x01);
    if (separator == end) {
        return kCoreDataInvalid;
    }
    return deliverMessage(std::span(separator + 1, end), output);
}

}  // namespace kamvo
