/*
 * Binds a Digest to one of the core's hashes and passes message data through to it. A hash id and
 * its parameter are first turned into a HashChoice, which makeHash turns into the context that
 * later calls use. Until an init succeeds there is no context, and update, final and finish all
 * answer kCoreUnsupported. The context restarts itself after a final, so one init can serve
 * several messages.
 */
#include "pkcs11-module/core/digest_service.h"

#include <utility>

#include "pkcs11-module/core/owned_record.h"
#include "pki/crypto/gost28147.h"

namespace kamvo {

namespace {

inline constexpr uint32_t kGost3411StartVectorSize = 32;

// The hash a service id and its parameter name, or the status why none.
Result<HashChoice> choiceOf(uint32_t hashId, uint32_t parameter, const uint8_t* startVector,
                            uint32_t startVectorLength) {
    switch (hashId) {
        case kHashGost3411_94: {
            // Sets count from 1 but rows from 0: set 7 asks for index 6. A null answer means no
            // such set, as for set 9 (index 8), and is refused together with a bad start vector.
            const auto rows = icrypto::sboxSetRows(static_cast<int>(parameter) - 1);
            if (startVector == nullptr || startVectorLength != kGost3411StartVectorSize ||
                rows == nullptr) {
                return kCoreBadArgument;
            }
            // The service gives H least significant byte first, as RFC 5831
            // prints its examples.
            return HashChoice{HashAlgorithm::kGost3411_94, rows, startVector, true};
        }
        case kHashGost3411_2012:
            if (parameter != kGost3411_2012_256 && parameter != kGost3411_2012_512) {
                return kCoreBadArgument;
            }
            return HashChoice{parameter == kGost3411_2012_256 ? HashAlgorithm::kStreebog256
                                                              : HashAlgorithm::kStreebog512};
        case kHashMd2:
            return HashChoice{HashAlgorithm::kMd2};
        case kHashMd5:
            return HashChoice{HashAlgorithm::kMd5};
        case kHashSha1:
            return HashChoice{HashAlgorithm::kSha1};
        case kHashSha224:
            return HashChoice{HashAlgorithm::kSha224};
        case kHashSha256:
            return HashChoice{HashAlgorithm::kSha256};
        case kHashSha384:
            return HashChoice{HashAlgorithm::kSha384};
        case kHashSha512:
            return HashChoice{HashAlgorithm::kSha512};
        case kHashSha3: {
            if (parameter < kSha3_224 || parameter > kSha3_512) {
                return kCoreBadArgument;
            }
            // Entries follow the consecutive parameter values: 43 - 40 = 3 picks SHA3-512. The
            // range check above keeps the index within 0..3.
            static constexpr HashAlgorithm kSizes[] = {
                HashAlgorithm::kSha3_224, HashAlgorithm::kSha3_256, HashAlgorithm::kSha3_384,
                HashAlgorithm::kSha3_512};
            return HashChoice{kSizes[parameter - kSha3_224]};
        }
        default:
            return kCoreUnsupported;
    }
}

}  // namespace

std::unique_ptr<Digest> makeDigest() {
    return makeNothrow<Digest>();
}

Status Digest::init(uint32_t hashId, uint32_t parameter, const uint8_t* startVector,
                    uint32_t startVectorLength) {
    hash_.reset();
    const Result<HashChoice> choice = choiceOf(hashId, parameter, startVector, startVectorLength);
    if (!choice.ok()) {
        return choice.status();
    }
    Result<std::unique_ptr<HashContext>> made = makeHash(choice.value());
    // hash_ is filled only on success; otherwise it keeps the null from the reset above, which the
    // other methods test for.
    if (made.ok()) {
        hash_ = std::move(made.value());
    }
    return made.status();
}

Status Digest::update(std::span<const uint8_t> data) {
    if (hash_ == nullptr) {
        return kCoreUnsupported;
    }
    return hash_->update(data.data(), data.size());
}

Status Digest::final(uint8_t* output, uint32_t* lengthOut) {
    if (hash_ == nullptr) {
        return kCoreUnsupported;
    }
    // The output size is not checked here: the caller must have room for the bound hash's length,
    // at most kDigestMaxSize. On failure *lengthOut keeps its old value, and a caller that knows
    // the length may pass null.
    const Status status = hash_->final(output);
    if (status == kStatusOk && lengthOut != nullptr) {
        *lengthOut = hash_->length();
    }
    return status;
}

Status Digest::finish(std::span<const uint8_t> data, uint8_t* output, uint32_t* lengthOut) {
    if (hash_ == nullptr) {
        return kCoreUnsupported;
    }
    const Status status = hash_->finish(data.data(), data.size(), output);
    if (status == kStatusOk && lengthOut != nullptr) {
        *lengthOut = hash_->length();
    }
    return status;
}

}  // namespace kamvo
