/*
 * Verifies signatures made with GOST R 34.10-94, GOST curves, ECDSA or RSA. setParams turns an
 * algorithm and a set number into a group, a curve or an exponent, and binds a check object that
 * holds it; verify tests for null input and passes the call to that object. Each check applies its
 * own size rules before the arithmetic starts. The key comes with every verification and is not
 * kept, so one binding serves many keys. setParams has to succeed in binding before verify can
 * answer.
 */
#include "pkcs11-module/core/pkey_service.h"

#include <utility>

#include "pkcs11-module/core/ec_verify.h"
#include "pkcs11-module/core/gost94_verify.h"
#include "pkcs11-module/core/owned_record.h"
#include "pkcs11-module/core/rsa_context.h"

namespace kamvo {

namespace {

// Takes the RSA ids as one unbroken run, which the modulus size is then computed from.
bool isRsa(uint32_t algorithm) {
    return algorithm >= kPkeyRsa1024 && algorithm <= kPkeyRsa2048;
}

bool isKnownAlgorithm(uint32_t algorithm) {
    return algorithm == kPkeyGost94 || algorithm == kPkeyGost256 || algorithm == kPkeyGost512 ||
           algorithm == kPkeyEcdsa || isRsa(algorithm);
}

// 1024, 1280, 1536, 1792 or 2048.
uint32_t rsaModulusBits(uint32_t algorithm) {
    // Needs an algorithm that isRsa accepts, as the unsigned subtraction would wrap for a smaller
    // id. The third id of the run gives 1024 + 256 * 2 = 1536.
    return 1024 + 256 * (algorithm - kPkeyRsa1024);
}

// The RSA hash id that the hash length names; any other length asks for the
// hash itself after the padding.
uint32_t rsaHashIdOfLength(uint32_t hashLength) {
    switch (hashLength) {
        case 16:
            return kRsaHashMd5;
        case 20:
            return kRsaHashSha1;
        case 28:
            return kRsaHashSha224;
        case 32:
            return kRsaHashSha256;
        case 48:
            return kRsaHashSha384;
        case 64:
            return kRsaHashSha512;
        default:
            return kRsaHashNone;
    }
}

// A public key made and loaded for the one verification.
Status verifyRsa(uint32_t modulusBits, uint32_t exponent, std::span<const uint8_t> modulus,
                 std::span<const uint8_t> hash, std::span<const uint8_t> signature) {
    // The modulus is read as bits / 8 bytes whatever length the caller gave.
    if (modulus.size() < modulusBits / 8) {
        return kCoreBadArgument;
    }
    // Only the leading bytes of a longer modulus are used: for 1024 bits, the first 128.
    Result<std::unique_ptr<RsaContext>> key =
        RsaContext::make(modulusBits, exponent, {}, modulus.first(modulusBits / 8));
    if (!key.ok()) {
        return key.status();
    }
    return key.value()->verify(rsaHashIdOfLength(static_cast<uint32_t>(hash.size())), hash,
                               signature);
}

const EcCurve* curveFor(uint32_t algorithm, uint32_t set) {
    switch (algorithm) {
        case kPkeyGost256:
            // The set ranges keep curve and width together. The width used for size checks is
            // chosen from the algorithm alone, so a set of the other size must not get through
            // here.
            return set >= 18 && set <= 23 ? gostCurveForSet(set) : nullptr;
        case kPkeyGost512:
            // 27..30 name no usable curve and are refused.
            return (set >= 24 && set <= 26) || set == 31 ? gostCurveForSet(set) : nullptr;
        default:
            // Reached for ECDSA only, since setParams deals with GOST R 34.10-94 and RSA before it
            // asks for a curve.
            return ecdsaCurveForSet(set);
    }
}

// GOST R 34.10-94: y of 128 bytes (x carries it, y stays empty), a 32-byte
// hash and r ‖ s of 32 bytes each.
class Gost94Check final : public SignatureCheck {
public:
    explicit Gost94Check(const Gost94Group& group) : group_(group) {}

    Status verify(const PublicKeyValue& key, std::span<const uint8_t> hash,
                  std::span<const uint8_t> signature) const override {
        // The verification below receives bare pointers without lengths, so these exact sizes are
        // what keeps its reads in bounds.
        if (key.x.size() != 128 || hash.size() != 32 || signature.size() != 64) {
            return kCoreBadArgument;
        }
        return gost94Verify(group_, key.x.data(), hash.data(), signature.data());
    }

private:
    // Held by reference here, as the curves are in the checks below: the group must outlive the
    // binding.
    const Gost94Group& group_;
};

// GOST R 34.10-2001 and 2012: coordinates and hash as wide as the curve's
// order, r ‖ s twice that.
class GostCurveCheck final : public SignatureCheck {
public:
    GostCurveCheck(const EcCurve& curve, size_t size) : curve_(curve), size_(size) {}

    Status verify(const PublicKeyValue& key, std::span<const uint8_t> hash,
                  std::span<const uint8_t> signature) const override {
        // y is tested for null here because the common verify tests only x. With a size of 32, x,
        // y and the hash are 32 bytes each and the signature 64.
        if (key.y.data() == nullptr || key.x.size() != size_ || key.y.size() != size_ ||
            hash.size() != size_ || signature.size() != 2 * size_) {
            return kCoreBadArgument;
        }
        return curve_.verify({key.x.data(), key.y.data()}, hash, signature, BaseTable::Shared);
    }

private:
    const EcCurve& curve_;
    size_t size_;
};

// ECDSA: coordinates in fixed-width fields, a hash of any length.
class EcdsaCheck final : public SignatureCheck {
public:
    explicit EcdsaCheck(const EcCurve& curve) : curve_(curve) {}

    Status verify(const PublicKeyValue& key, std::span<const uint8_t> hash,
                  std::span<const uint8_t> signature) const override {
        // Coordinates are passed on as bare pointers, so their width is settled here. The hash and
        // signature go on as spans that carry their own lengths.
        if (key.y.data() == nullptr || key.x.size() != kEcdsaFieldBytes ||
            key.y.size() != kEcdsaFieldBytes) {
            return kCoreBadArgument;
        }
        return curve_.verify({key.x.data(), key.y.data()}, hash, signature, BaseTable::Shared);
    }

private:
    const EcCurve& curve_;
};

// RSA PKCS#1 v1.5: x is the modulus, the signature as long as the modulus.
class RsaCheck final : public SignatureCheck {
public:
    RsaCheck(uint32_t modulusBits, uint32_t exponent)
        : modulusBits_(modulusBits), exponent_(exponent) {}

    Status verify(const PublicKeyValue& key, std::span<const uint8_t> hash,
                  std::span<const uint8_t> signature) const override {
        // For 1536 bits the signature must be exactly 192 bytes. The modulus is measured
        // separately, in verifyRsa, where a longer one is accepted.
        if (signature.size() != modulusBits_ / 8) {
            return kCoreBadArgument;
        }
        return verifyRsa(modulusBits_, exponent_, key.x, hash, signature);
    }

private:
    uint32_t modulusBits_;
    uint32_t exponent_;
};

}  // namespace

std::unique_ptr<PublicKeyCheck> makePublicKeyCheck() {
    return makeNothrow<PublicKeyCheck>();
}

template <typename Check, typename... Args>
Status PublicKeyCheck::bind(Args&&... args) {
    // When memory runs out this leaves no check bound, and verify then answers kCoreBadHandle.
    check_ = makeNothrow<Check>(std::forward<Args>(args)...);
    return check_ != nullptr ? kStatusOk : kCoreNoMemory;
}

Status PublicKeyCheck::setParams(uint32_t algorithm, uint32_t set) {
    // An unknown algorithm is refused before anything changes, so an earlier binding survives it.
    // The failures further down come after the reset and lose it.
    if (!isKnownAlgorithm(algorithm)) {
        return kCoreUnsupported;
    }
    check_.reset();
    // Stored before the set is examined: after a bad set, verify finds a known algorithm without a
    // check and answers kCoreBadHandle, not kCoreUnsupported.
    algorithm_ = algorithm;
    if (algorithm == kPkeyGost94) {
        const Gost94Group* group = gost94GroupForSet(set);
        return group != nullptr ? bind<Gost94Check>(*group) : kCoreBadArgument;
    }
    if (isRsa(algorithm)) {
        // An exponent of 0 stands for a code that names none.
        const uint32_t exponent = rsaExponentOfCode(set);
        return exponent != 0 ? bind<RsaCheck>(rsaModulusBits(algorithm), exponent)
                             : kCoreBadArgument;
    }
    const EcCurve* curve = curveFor(algorithm, set);
    if (curve == nullptr) {
        return kCoreBadArgument;
    }
    // The GOST width in bytes is 32 for the 256-bit algorithm and 64 for the 512-bit one; ECDSA
    // uses one fixed field width and needs no size.
    const Status status = algorithm == kPkeyEcdsa
                              ? bind<EcdsaCheck>(*curve)
                              : bind<GostCurveCheck>(*curve, algorithm == kPkeyGost256 ? 32 : 64);
    if (status != kStatusOk) {
        return status;
    }
    // Without the table the binding still verifies, only more slowly.
    return curve->prepareBaseTable();
}

Status PublicKeyCheck::verify(const PublicKeyValue& key, std::span<const uint8_t> hash,
                              std::span<const uint8_t> signature) const {
    if (!isKnownAlgorithm(algorithm_)) {
        return kCoreUnsupported;
    }
    if (check_ == nullptr) {
        return kCoreBadHandle;
    }
    // y is left out because GOST R 34.10-94 and RSA keys do not use it. Only null is refused here;
    // lengths, even zero, are left to the bound check.
    if (key.x.data() == nullptr || hash.data() == nullptr || signature.data() == nullptr) {
        return kCoreBadArgument;
    }
    return check_->verify(key, hash, signature);
}

}  // namespace kamvo
