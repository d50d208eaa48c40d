#include "pkcs11-module/core/key_wrap_service.h"

#include "pkcs11-module/core/gost28147_contexts.h"
#include "pkcs11-module/core/hmac_kdf.h"
#include "pkcs11-module/core/key_registry.h"

namespace kamvo {

namespace {

// Thirty-two key bytes and their type, wiped when they go.
struct KeyBlock {
    uint8_t type = 0;
    uint8_t bytes[32] = {};
    KeyBlock() = default;
    KeyBlock(const KeyBlock&) = delete;
    KeyBlock& operator=(const KeyBlock&) = delete;
    ~KeyBlock() { fillBuffer(bytes, 0, sizeof bytes); }
    Status read(CryptoHandle handle) {
        return cryptoKeyGet(handle, &type, bytes, sizeof bytes, nullptr, nullptr, 0, nullptr,
                            nullptr, nullptr, nullptr);
    }
};

// The KEK of the mode; a temporary derived key is removed on every path.
Status readKek(uint32_t mode, uint32_t sboxSet, CryptoHandle kekHandle, const uint8_t* ukm,
               KeyBlock& kek) {
    Status status;
    if (mode == kWrapPlain) {
        status = kek.read(kekHandle);
    } else if (mode == kWrapCryptoPro || mode == kWrapKdfTree) {
        CryptoHandle derived = 0;
        status = cryptoKeyDerive(kekHandle, mode == kWrapCryptoPro ? 8 : 3, sboxSet, ukm, 8, 1,
                                 &derived);
        if (status == kCoreOk) {
            status = kek.read(derived);
            cryptoKeyRemove(derived);
        }
    } else {
        return kCoreUnsupported;
    }
    if (status == kCoreOk && kek.type != kKeyGost28147) {
        return kCoreWrongKeyType;
    }
    return status;
}

bool isWrappable(uint8_t type) {
    return type == kKeyGost28147 || type == kKeyAes256 || type == kKeyMagma ||
           type == kKeyKuznyechik || type == kKeyDes3;
}

}  // namespace

Status cryptoWrapKey(uint32_t mode, uint32_t sboxSet, CryptoHandle kekHandle,
                     CryptoHandle keyHandle, const uint8_t* ukm, uint32_t ukmLength,
                     uint8_t* output, uint32_t* outputLength) {
    if (ukm == nullptr || ukmLength != 8) {
        return kCoreBadArgument;
    }
    if (outputLength == nullptr || *outputLength != kGost28147WrappedSize) {
        if (outputLength != nullptr) {
            *outputLength = kGost28147WrappedSize;
        }
        return kCoreBufferTooSmall;
    }
    const SboxRows sbox = gost28147SboxSet(sboxSet);
    if (sbox == nullptr) {
        return kCoreBadArgument;
    }
    KeyBlock kek;
    Status status = readKek(mode, sboxSet, kekHandle, ukm, kek);
    if (status != kCoreOk) {
        return status;
    }
    KeyBlock key;
    status = key.read(keyHandle);
    if (status != kCoreOk) {
        return status;
    }
    if (!isWrappable(key.type)) {
        return kCoreWrongKeyType;
    }
    return gost28147KeyWrap(sbox, kek.bytes, key.bytes, ukm, output);
}

Status cryptoUnwrapKey(uint32_t mode, uint32_t sboxSet, CryptoHandle kekHandle, const uint8_t* blob,
                       uint32_t blobLength, uint8_t keyType, CryptoHandle* handleOut) {
    const SboxRows sbox = gost28147SboxSet(sboxSet);
    if (blob == nullptr || blobLength != kGost28147WrappedSize || sbox == nullptr) {
        return kCoreBadArgument;
    }
    KeyBlock kek;
    Status status = readKek(mode, sboxSet, kekHandle, blob, kek);
    if (status != kCoreOk) {
        return status;
    }
    KeyBlock key;
    status = gost28147KeyUnwrap(sbox, kek.bytes, blob, key.bytes);
    if (status != kCoreOk) {
        return status;
    }
    return cryptoKeyAdd(handleOut, keyType, key.bytes, sizeof key.bytes, nullptr, 0, 0, 0);
}

}  // namespace kamvo
