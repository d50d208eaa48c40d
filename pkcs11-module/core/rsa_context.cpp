#include "pkcs11-module/core/rsa_context.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "pkcs11-module/core/core_record.h"
#include "pkcs11-module/core/hmac_kdf.h"
#include "pki/crypto/mbed_integer.h"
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

bool hasTag(const RsaContext* context) {
    return context != nullptr && context->tag == kRsaTag;
}

bool modulusLengthFits(const RsaContext* context) {
    return context->modulusLength >= kRsaMinModulusBytes &&
           context->modulusLength <= kRsaMaxModulusBytes;
}

// mbed TLS frees wipe the limbs and leave each number empty and usable.
void releaseNumbers(RsaContext* context) {
    mbedtls_mpi_free(&context->n);
    mbedtls_mpi_free(&context->e);
    mbedtls_mpi_free(&context->d);
    mbedtls_mpi_free(&context->rn);
}

Status libraryFailure(Status base, int code) {
    return statusOf(statusCode(base) + static_cast<uint32_t>(code));
}

// input^exponent mod N as a k-byte block; R^2 mod N is kept in the context
// for the next call.
Status exponentiate(RsaContext* context, const uint8_t* input, const mbedtls_mpi& exponent,
                    uint8_t* block, Status failureBase) {
    const size_t k = context->modulusLength;
    icrypto::MbedInteger base;
    icrypto::MbedInteger result;
    int code = mbedtls_mpi_read_binary(base.get(), input, k);
    if (code != 0) {
        return libraryFailure(failureBase, code);
    }
    if (mbedtls_mpi_cmp_mpi(base.get(), &context->n) >= 0) {
        return kCoreDataInvalid;
    }
    code = mbedtls_mpi_exp_mod(result.get(), base.get(), &exponent, &context->n, &context->rn);
    if (code == 0) {
        code = mbedtls_mpi_write_binary(result.get(), block, k);
    }
    return code == 0 ? kStatusOk : libraryFailure(failureBase, code);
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

// Copies a decoded message out under the caller's length cell.
Status deliverMessage(const uint8_t* message, size_t length, uint8_t* output, size_t* outputLength,
                      bool tellNeededLength) {
    const size_t room = outputLength == nullptr || output == nullptr ? 0 : *outputLength;
    if (length > room) {
        if (tellNeededLength && outputLength != nullptr) {
            *outputLength = length;
        }
        return kCoreBufferTooSmall;
    }
    if (length != 0) {
        std::memcpy(output, message, length);
    }
    *outputLength = length;
    return kStatusOk;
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

RsaContext* rsaNew() {
    RsaContext* context = newRecord<RsaContext>(kRsaTag);
    if (context != nullptr) {
        mbedtls_mpi_init(&context->n);
        mbedtls_mpi_init(&context->e);
        mbedtls_mpi_init(&context->d);
        mbedtls_mpi_init(&context->rn);
    }
    return context;
}

void rsaFree(RsaContext* context) {
    if (!hasTag(context)) {
        return;
    }
    releaseNumbers(context);
    freeRecord(context, kRsaTag);
}

Status rsaInit(RsaContext* context, uint32_t modulusBits, uint32_t publicExponent,
               const uint8_t* privateExponent, const uint8_t* modulus) {
    if (!hasTag(context)) {
        return kCoreBadHandle;
    }
    if (modulusBits < 128 || publicExponent < 3 || modulus == nullptr) {
        return kCoreDataInvalid;
    }
    releaseNumbers(context);
    context->modulusBits = modulusBits;
    context->modulusLength = (modulusBits + 7) / 8;
    const size_t k = context->modulusLength;
    Status status = kStatusOk;
    int code = mbedtls_mpi_read_binary(&context->n, modulus, k);
    if (code == 0 && mbedtls_mpi_bitlen(&context->n) != modulusBits) {
        status = kCoreBadArgument;
    }
    if (code == 0 && status == kStatusOk) {
        code = mbedtls_mpi_lset(&context->e, publicExponent);
    }
    if (code == 0 && status == kStatusOk && privateExponent != nullptr) {
        code = mbedtls_mpi_read_binary(&context->d, privateExponent, k);
    }
    if (code != 0) {
        status = static_cast<Status>(code);
    }
    if (status != kStatusOk) {
        releaseNumbers(context);
        context->modulusBits = 0;
        context->modulusLength = 0;
    }
    return status;
}

Status rsaVerify(RsaContext* context, uint32_t hashId, const uint8_t* hash, uint32_t hashLength,
                 const uint8_t* signature) {
    if (!hasTag(context)) {
        return kCoreBadHandle;
    }
    if (!modulusLengthFits(context)) {
        return kCoreDataInvalid;
    }
    if (signature == nullptr || (hash == nullptr && hashLength != 0)) {
        return kCoreBadArgument;
    }
    uint8_t block[kRsaMaxModulusBytes];
    const Status status = exponentiate(context, signature, context->e, block, kRsaPublicOpFailure);
    if (status != kStatusOk) {
        return status;
    }
    const RsaHash* known = hashOf(hashId);
    if (known == nullptr) {
        return kRsaBadBlock;
    }
    const icrypto::Pkcs1Digest kind = known->kind;
    const std::span<const uint8_t> em(block, context->modulusLength);
    if (icrypto::pkcs1v15BlockMatches(em, kind, {hash, hashLength})) {
        return kStatusOk;
    }
    // The block's own last bytes as the digest tell a well-formed signature
    // over another hash from a block that is not in the expected form.
    if (hashLength < em.size() && icrypto::pkcs1v15BlockMatches(em, kind, em.last(hashLength))) {
        return kCoreSignatureInvalid;
    }
    return kRsaBadBlock;
}

Status rsaPrivateOp(RsaContext* context, const uint8_t* input, uint8_t* block) {
    // A public context has no private exponent to decrypt with.
    if (mbedtls_mpi_bitlen(&context->d) == 0) {
        return kCoreBadHandle;
    }
    return exponentiate(context, input, context->d, block, kRsaPrivateOpFailure);
}

Status rsaDecryptPkcs1v15(RsaContext* context, const uint8_t* input, uint8_t* output,
                          size_t* outputLength) {
    if (!hasTag(context)) {
        return kCoreBadHandle;
    }
    if (!modulusLengthFits(context)) {
        return kCoreDataInvalid;
    }
    WipedBlock block;
    const Status status = rsaPrivateOp(context, input, block.bytes);
    if (status != kStatusOk) {
        return status;
    }
    const uint32_t k = context->modulusLength;
    const uint8_t* em = block.bytes;
    if (em[0] != 0x00 || em[1] != 0x02) {
        return kRsaBadBlock;
    }
    // The separator must leave at least one byte of message.
    const uint8_t* separator = std::find(em + 2, em + k - 1, 0x00);
    if (separator == em + k - 1) {
        return kRsaBadBlock;
    }
    const uint8_t* message = separator + 1;
    return deliverMessage(message, static_cast<size_t>(em + k - message), output, outputLength,
                          false);
}

Status rsaDecryptOaep(RsaContext* context, uint32_t hashId, const uint8_t* input, uint8_t* output,
                      size_t* outputLength) {
    if (!hasTag(context)) {
        return kCoreBadHandle;
    }
    const uint32_t hLen = oaepHashLength(hashId);
    if (hLen == 0 || !modulusLengthFits(context)) {
        return kCoreDataInvalid;
    }
    const uint32_t k = context->modulusLength;
    if (k < 2 * hLen + 2) {
        return kCoreBadDataLength;
    }
    WipedBlock em;
    Status status = rsaPrivateOp(context, input, em.bytes);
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
    rsaMgf1(hashId, maskedDb, dbLength, seed.bytes, hLen);
    for (uint32_t i = 0; i < hLen; ++i) {
        seed.bytes[i] ^= maskedSeed[i];
    }
    rsaMgf1(hashId, seed.bytes, hLen, db.bytes, dbLength);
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
    const uint8_t* message = separator + 1;
    return deliverMessage(message, static_cast<size_t>(end - message), output, outputLength, true);
}

void rsaMgf1(uint32_t hashId, const uint8_t* seed, uint32_t seedLength, uint8_t* mask,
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

}  // namespace kamvo
