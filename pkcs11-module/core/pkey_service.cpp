#include "pkcs11-module/core/pkey_service.h"

#include "pkcs11-module/core/core_record.h"
#include "pkcs11-module/core/ec_verify.h"
#include "pkcs11-module/core/gost94_verify.h"
#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/rsa_context.h"

namespace kamvo {

namespace {

RegistryEntry* findNode(CryptoHandle* handle, Status& status) {
    return findServiceNode(kPublicKeyList, handle, status);
}

bool isRsa(uint32_t algorithm) {
    return algorithm >= kPkeyRsa1024 && algorithm <= kPkeyRsa2048;
}

bool isKnownAlgorithm(uint32_t algorithm) {
    return algorithm == kPkeyGost94 || algorithm == kPkeyGost256 || algorithm == kPkeyGost512 ||
           algorithm == kPkeyEcdsa || isRsa(algorithm);
}

// 1024, 1280, 1536, 1792 or 2048.
uint32_t rsaModulusBits(uint32_t algorithm) {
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

// A public context made, loaded and freed within the one verification.
Status verifyRsa(uint32_t modulusBits, uint32_t exponent, std::span<const uint8_t> modulus,
                 std::span<const uint8_t> hash, const uint8_t* signature) {
    // The modulus is read as bits / 8 bytes whatever length the caller gave.
    if (modulus.size() < modulusBits / 8) {
        return kCoreBadArgument;
    }
    RsaContext* context = rsaNew();
    if (context == nullptr) {
        return kCoreNoMemory;
    }
    Status status = rsaInit(context, modulusBits, exponent, nullptr, modulus.data());
    if (status == kCoreOk) {
        const auto hashLength = static_cast<uint32_t>(hash.size());
        status =
            rsaVerify(context, rsaHashIdOfLength(hashLength), hash.data(), hashLength, signature);
    }
    rsaFree(context);
    return status;
}

const EcCurve* curveFor(uint32_t algorithm, uint32_t set) {
    switch (algorithm) {
        case kPkeyGost256:
            return set >= 18 && set <= 23 ? gostCurveForSet(set) : nullptr;
        case kPkeyGost512:
            // 27..30 name no usable curve and are refused.
            return (set >= 24 && set <= 26) || set == 31 ? gostCurveForSet(set) : nullptr;
        default:
            return ecdsaCurveForSet(set);
    }
}

void unbind(PublicKeyEntry& entry) {
    entry.curve = nullptr;
    entry.group = nullptr;
    entry.exponent = 0;
}

}  // namespace

CryptoHandle* pkeyCreate() {
    return newServiceHandle<PublicKeyEntry>(kPublicKeyList);
}

Status pkeySetParams(CryptoHandle* handle, uint32_t algorithm, uint32_t set) {
    if (!isKnownAlgorithm(algorithm)) {
        return kCoreUnsupported;
    }
    Status status;
    RegistryEntry* node = findNode(handle, status);
    if (node == nullptr) {
        return status;
    }
    auto& entry = *static_cast<PublicKeyEntry*>(node->object.get());
    unbind(entry);
    entry.algorithm = algorithm;
    if (algorithm == kPkeyGost94) {
        entry.group = gost94GroupForSet(set);
        return entry.group != nullptr ? kCoreOk : kCoreBadArgument;
    }
    if (isRsa(algorithm)) {
        entry.exponent = rsaExponentOfCode(set);
        return entry.exponent != 0 ? kCoreOk : kCoreBadArgument;
    }
    const EcCurve* curve = curveFor(algorithm, set);
    if (curve == nullptr) {
        return kCoreBadArgument;
    }
    entry.curve = curve;
    // Without the table the binding still verifies, only more slowly.
    return curve->prepareBaseTable();
}

Status pkeyVerify(CryptoHandle* handle, const PublicKeyValue& key,
                  std::span<const uint8_t> hashBytes, std::span<const uint8_t> signatureBytes) {
    const uint8_t* x = key.x.data();
    const uint8_t* y = key.y.data();
    const auto xLength = static_cast<uint32_t>(key.x.size());
    const auto yLength = static_cast<uint32_t>(key.y.size());
    const uint8_t* hash = hashBytes.data();
    const auto hashLength = static_cast<uint32_t>(hashBytes.size());
    const uint8_t* signature = signatureBytes.data();
    const auto signatureLength = static_cast<uint32_t>(signatureBytes.size());
    Status status;
    RegistryEntry* node = findNode(handle, status);
    if (node == nullptr) {
        return status;
    }
    const auto& entry = *static_cast<const PublicKeyEntry*>(node->object.get());
    if (!isKnownAlgorithm(entry.algorithm)) {
        return kCoreUnsupported;
    }
    const bool bound = entry.curve != nullptr || entry.group != nullptr || entry.exponent != 0;
    if (!bound) {
        return kCoreBadHandle;
    }
    if (x == nullptr || hash == nullptr || signature == nullptr) {
        return kCoreBadArgument;
    }
    switch (entry.algorithm) {
        case kPkeyGost94:
            if (xLength != 128 || hashLength != 32 || signatureLength != 64) {
                return kCoreBadArgument;
            }
            return gost94Verify(*entry.group, x, hash, signature);
        case kPkeyGost256:
        case kPkeyGost512: {
            const uint32_t size = entry.algorithm == kPkeyGost256 ? 32 : 64;
            if (y == nullptr || xLength != size || yLength != size || hashLength != size ||
                signatureLength != 2 * size) {
                return kCoreBadArgument;
            }
            return entry.curve->verify({x, y}, {hash, hashLength}, {signature, signatureLength},
                                       BaseTable::Shared);
        }
        case kPkeyEcdsa:
            if (y == nullptr || xLength != kEcdsaFieldBytes || yLength != kEcdsaFieldBytes) {
                return kCoreBadArgument;
            }
            return entry.curve->verify({x, y}, {hash, hashLength}, {signature, signatureLength},
                                       BaseTable::Shared);
        default: {
            const uint32_t bits = rsaModulusBits(entry.algorithm);
            if (signatureLength != bits / 8) {
                return kCoreBadArgument;
            }
            return verifyRsa(bits, entry.exponent, key.x, hashBytes, signature);
        }
    }
}

void pkeyDestroy(CryptoHandle* handle) {
    destroyServiceHandle(kPublicKeyList, handle, [](RegistryEntry* node) {
        if (node->keyHandle != 0) {
            keyRegistry().releaseReference(node->keyHandle);
            node->keyHandle = 0;
        }
        auto* entry = static_cast<PublicKeyEntry*>(node->object.get());
        if (entry != nullptr) {
            unbind(*entry);
        }
    });
}

}  // namespace kamvo
