/*
 * Wraps a registered key into a 44-byte blob and turns such a blob back into a registered key.
 * Both directions check their arguments, obtain the key-encryption key through one helper that
 * handles the three modes, and then call the raw wrap or unwrap on plain byte pointers. Key bytes
 * are held here as KeyCopy objects, which wipe themselves on every return path.
 */
#include "pkcs11-module/core/key_wrap_service.h"

#include <cstring>

#include "pkcs11-module/core/hmac_kdf.h"
#include "pkcs11-module/core/key_registry.h"
#include "pki/crypto/gost28147_keywrap.h"

namespace kamvo {

namespace {

// The KEK of the wrapping; a temporary derived key is removed on every path.
Result<KeyCopy> readKek(const KeyWrapping& wrapping, std::span<const uint8_t> ukm) {
    // Expects at least 8 bytes in ukm, which both callers ensure by checking the size first.
    // Wrapping passes the UKM itself, while unwrapping passes the whole blob, whose first 8 bytes
    // are the UKM.
    std::optional<KeyCopy> kek;
    if (wrapping.mode == kWrapPlain) {
        kek = keyRegistry().copy(wrapping.kek);
    } else if (wrapping.mode == kWrapCryptoPro || wrapping.mode == kWrapKdfTree) {
        const Result<CryptoHandle> derived =
            cryptoKeyDerive(wrapping.kek, {.mode = wrapping.mode == kWrapCryptoPro ? 8u : 3u,
                                           .sboxSet = wrapping.sboxSet,
                                           .ukm = ukm.first(8),
                                           .target = 1});
        if (!derived.ok()) {
            return derived.status();
        }
        // The derived key has a registry number of its own, so its bytes must be copied before it
        // is removed. The copy is tested only afterwards, so a failed copy doesn't skip the
        // removal.
        kek = keyRegistry().copy(derived.value());
        keyRegistry().remove(derived.value());
    } else {
        return kCoreUnsupported;
    }
    if (!kek) {
        return kCoreUnknownKey;
    }
    if (kek->type != kKeyGost28147) {
        return kCoreWrongKeyType;
    }
    return *kek;
}

// Other types, such as kKeyAes128 or kKeyRsa, make cryptoWrapKey answer kCoreWrongKeyType.
bool isWrappable(uint8_t type) {
    return type == kKeyGost28147 || type == kKeyAes256 || type == kKeyMagma ||
           type == kKeyKuznyechik || type == kKeyDes3;
}

}  // namespace

Status gost28147KeyWrap(SboxRows sbox, const uint8_t* kek, const uint8_t* key, const uint8_t* ukm,
                        uint8_t* wrapped) {
    if (sbox == nullptr || kek == nullptr || key == nullptr || ukm == nullptr) {
        return kCoreBadHandle;
    }
    // Built locally and copied out last, so wrapped may overlap the inputs. The UKM fills bytes 0
    // to 7, the encrypted key 8 to 39 and the MAC 40 to 43.
    uint8_t record[kGost28147WrappedSize];
    std::memcpy(record, ukm, 8);
    icrypto::gost28147WrapKey(sbox, kek, key, ukm, record + 8, record + 40);
    std::memcpy(wrapped, record, sizeof record);
    fillBuffer(record, 0, sizeof record);
    return kStatusOk;
}

Status gost28147KeyUnwrap(SboxRows sbox, const uint8_t* kek, const uint8_t* wrapped, uint8_t* key) {
    if (sbox == nullptr || kek == nullptr || wrapped == nullptr) {
        return kCoreBadHandle;
    }
    return icrypto::gost28147UnwrapKey(sbox, kek, wrapped, wrapped + 8, wrapped + 40, key)
               ? kStatusOk
               : kCoreUnwrapMacMismatch;
}

Status cryptoWrapKey(const KeyWrapping& wrapping, CryptoHandle keyHandle,
                     std::span<const uint8_t> ukm, uint8_t* output, uint32_t* outputLength) {
    if (ukm.data() == nullptr || ukm.size() != 8) {
        return kCoreBadArgument;
    }
    // Serves as the size query too: a length of 0 comes back as 44. A larger buffer, say 64, is
    // refused in the same way, and the UKM must already be valid at this point.
    if (outputLength == nullptr || *outputLength != kGost28147WrappedSize) {
        if (outputLength != nullptr) {
            *outputLength = kGost28147WrappedSize;
        }
        return kCoreBufferTooSmall;
    }
    // Looked up before readKek, so an unknown set is refused without deriving a temporary key.
    const SboxRows sbox = gost28147SboxSet(wrapping.sboxSet);
    if (sbox == nullptr) {
        return kCoreBadArgument;
    }
    const Result<KeyCopy> kek = readKek(wrapping, ukm);
    if (!kek.ok()) {
        return kek.status();
    }
    const std::optional<KeyCopy> key = keyRegistry().copy(keyHandle);
    if (!key) {
        return kCoreUnknownKey;
    }
    if (!isWrappable(key->type)) {
        return kCoreWrongKeyType;
    }
    return gost28147KeyWrap(sbox, kek.value().key.data(), key->key.data(), ukm.data(), output);
}

Result<CryptoHandle> cryptoUnwrapKey(const KeyWrapping& wrapping, std::span<const uint8_t> blob,
                                     uint8_t keyType) {
    const SboxRows sbox = gost28147SboxSet(wrapping.sboxSet);
    if (blob.data() == nullptr || blob.size() != kGost28147WrappedSize || sbox == nullptr) {
        return kCoreBadArgument;
    }
    const Result<KeyCopy> kek = readKek(wrapping, blob);
    if (!kek.ok()) {
        return kek.status();
    }
    // A KeyCopy serves as the buffer so that the unwrapped bytes are wiped on success and failure
    // alike.
    KeyCopy key;
    const Status status =
        gost28147KeyUnwrap(sbox, kek.value().key.data(), blob.data(), key.key.data());
    if (status != kStatusOk) {
        return status;
    }
    // Takes the 32 bytes straight from the array, since keyLength was never set and bytes() would
    // be empty. The blob holds no key type, so the caller's keyType is recorded.
    return keyRegistry().add({keyType, std::span(key.key).first(32)});
}

}  // namespace kamvo
