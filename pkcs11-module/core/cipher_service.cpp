#include "pkcs11-module/core/cipher_service.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "pkcs11-module/core/cipher_factory.h"
#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/owned_record.h"
#include "pkcs11-module/core/rsa_context.h"

namespace kamvo {

namespace {

bool isRsa(uint32_t cipherId) {
    return cipherId >= kCipherRsa1024 && cipherId <= kCipherRsa2048;
}

// The OAEP hash of a binding as the RSA context's hash id; false for a code
// outside the table.
bool oaepHashOfCode(uint32_t code, uint32_t& hashId) {
    switch (code) {
        case 0:
            hashId = kRsaHashNone;
            return true;
        case 15:
            hashId = kRsaHashSha1;
            return true;
        case 17:
            hashId = kRsaHashSha256;
            return true;
        case 18:
            hashId = kRsaHashSha384;
            return true;
        case 19:
            hashId = kRsaHashSha512;
            return true;
        default:
            return false;
    }
}

// The key type (and for AES the length) each cipher needs.
bool keyFits(uint32_t cipherId, const KeyCopy& key) {
    switch (cipherId) {
        case kCipherGost28147:
            return key.type == kKeyGost28147;
        case kCipherMagma:
            return key.type == kKeyMagma;
        case kCipherKuznyechik:
            return key.type == kKeyKuznyechik;
        case kCipherAes128:
            return key.type == kKeyAes128 && key.keyLength == 16;
        case kCipherAes192:
            return key.type == kKeyAes192 && key.keyLength == 24;
        case kCipherAes256:
            return key.type == kKeyAes256 && key.keyLength == 32;
        case kCipherDes3:
            return key.type == kKeyDes3;
        default:
            return false;
    }
}

bool hasTwoContexts(uint32_t mode) {
    return mode == kModeEcb || mode == kModeCfb || mode == kModeCbc;
}

// The IV rule of the cipher and mode: 0 when it holds, else the status.
Status checkIv(uint32_t cipherId, uint32_t mode, std::span<const uint8_t> ivBytes) {
    const uint8_t* iv = ivBytes.data();
    const size_t ivLength = ivBytes.size();
    if (mode == kModeEcb) {
        return kStatusOk;
    }
    if (cipherId == kCipherGost28147 && mode != kModeCtr && mode != kModeCfb) {
        return kCoreBadMode;
    }
    if (mode < kModeEcb || mode > kModeOfb) {
        return kCoreBadMode;
    }
    const bool threeFour = cipherId == kCipherMagma || cipherId == kCipherKuznyechik;
    const size_t block = cipherId == kCipherKuznyechik                            ? 16
                         : cipherId >= kCipherAes128 && cipherId <= kCipherAes256 ? 16
                                                                                  : 8;
    bool fits;
    if (threeFour) {
        switch (mode) {
            case kModeCtr:
                fits = ivLength == block / 2;
                break;
            case kModeCfb:
                fits = ivLength >= block;
                break;
            default:  // CBC and OFB: a length of 0 is the context's to refuse
                fits = ivLength % block == 0;
                break;
        }
        if (ivLength == 0 && (mode == kModeCbc || mode == kModeOfb)) {
            return kStatusOk;
        }
    } else {
        fits = ivLength == block;
    }
    return fits && iv != nullptr ? kStatusOk : kCoreBadArgument;
}

// Only the GOST ciphers count their key's bytes, and not in ECB.
bool isCounted(uint32_t cipherId, uint32_t mode) {
    return mode != kModeEcb && (cipherId == kCipherGost28147 || cipherId == kCipherMagma ||
                                cipherId == kCipherKuznyechik);
}

uint64_t dataLimit(uint32_t cipherId) {
    return cipherId == kCipherKuznyechik ? kKuznyechikDataLimit : kGostDataLimit;
}

bool limitReached(uint32_t cipherId, uint64_t counter) {
    return counter >= dataLimit(cipherId);
}

}  // namespace

std::unique_ptr<Cipher> makeCipher() {
    return makeNothrow<Cipher>();
}

// Releases the key and the contexts: the cipher is unbound afterwards.
void Cipher::unbind() {
    key_ = KeyReference();
    encryptor_.reset();
    decryptor_.reset();
    cipherId_ = 0;
    mode_ = 0;
}

// The last step of a binding: the key's reference and the contexts.
void Cipher::recordBinding(const CipherBinding& binding, std::unique_ptr<CipherMode> encryptor,
                           std::unique_ptr<CipherMode> decryptor) {
    key_ = KeyReference(binding.key);
    encryptor_ = std::move(encryptor);
    decryptor_ = std::move(decryptor);
    mode_ = binding.mode;
    cipherId_ = binding.cipherId;
}

Status Cipher::initRsa(const CipherBinding& binding) {
    const uint32_t exponentCode = binding.parameterSet;
    // 1. What needs no key.
    uint32_t oaepHash = 0;
    if (!oaepHashOfCode(binding.hashId, oaepHash)) {
        return kCoreUnsupported;
    }
    const uint32_t exponent = rsaExponentOfCode(exponentCode);
    if (exponent == 0) {
        return kCoreBadArgument;
    }
    // 2. The private exponent.
    const std::optional<KeyCopy> copied = keyRegistry().copy(binding.key);
    if (!copied) {
        return kCoreUnknownKey;
    }
    const KeyCopy& key = *copied;
    if (key.type != kKeyRsa) {
        return kCoreWrongKeyType;
    }
    // 3. From here the cipher is unbound.
    unbind();
    const uint32_t modulusBits = 1024 + 256 * (binding.cipherId - kCipherRsa1024);
    const uint32_t modulusBytes = modulusBits / 8;
    if (key.keyLength != modulusBytes || binding.modulus.size() != modulusBytes ||
        key.parameter != exponentCode) {
        return kCoreWrongKeyType;
    }
    Result<std::unique_ptr<CipherMode>> decryptor = makeRsaDecryption(
        {modulusBits, exponent, key.bytes(), binding.modulus, binding.mode, oaepHash});
    if (!decryptor.ok()) {
        return decryptor.status();
    }
    recordBinding(binding, nullptr, std::move(decryptor.value()));
    return kStatusOk;
}

Status Cipher::crypt(bool encrypt, std::span<const uint8_t> input, uint8_t* output,
                     size_t* outputLength) {
    size_t length = input.size();
    if (outputLength != nullptr) {
        *outputLength = length;
    }
    if (cipherId_ == 0) {
        return kCoreUnsupported;
    }
    CipherMode* direction =
        encrypt ? encryptor_.get() : (decryptor_ != nullptr ? decryptor_.get() : encryptor_.get());
    if (direction == nullptr) {
        return kCoreBadMode;
    }
    bool clipped = false;
    if (isCounted(cipherId_, mode_)) {
        const std::optional<KeyCounter> counted = keyRegistry().counter(key_.handle());
        if (!counted) {
            return kCoreUnknownKey;
        }
        const uint64_t counter = counted->bytes;
        const bool counterOff = counted->off;
        if (limitReached(cipherId_, counter)) {
            return kCoreDataLimit;
        }
        const uint64_t limit = dataLimit(cipherId_);
        if (!counterOff && counter + length > limit) {
            // What is left up to the limit. (The rest of the counter's last
            // 2^32 block, which Kuznyechik's limit ends, is the same for a
            // call shorter than 2^32 bytes, and stops a longer one short.)
            length = limit - counter;
            if (outputLength != nullptr) {
                *outputLength = std::min(*outputLength, length);
            }
            clipped = true;
        }
        // Counted before the data is processed: a refused request still counts.
        keyRegistry().count(key_.handle(), length, counterOff);
    }
    // The output holds at least as many bytes as the input.
    const Result<size_t> processed =
        direction->process(input.first(length), std::span(output, length));
    if (!processed.ok()) {
        return processed.status();
    }
    if (outputLength != nullptr) {
        *outputLength = processed.value();
    }
    return clipped ? kCoreDataLimit : kStatusOk;
}

Status Cipher::init(const CipherBinding& binding) {
    const uint32_t cipherId = binding.cipherId;
    const uint32_t mode = binding.mode;
    if (isRsa(cipherId)) {
        return initRsa(binding);
    }
    if (cipherId != kCipherGost28147 && cipherId != kCipherMagma && cipherId != kCipherKuznyechik &&
        (cipherId < kCipherAes128 || cipherId > kCipherDes3)) {
        return kCoreUnsupported;
    }
    // 1. What needs no key.
    SboxRows sbox = nullptr;
    if (cipherId == kCipherGost28147) {
        sbox = gost28147SboxSet(binding.parameterSet);
        if (sbox == nullptr) {
            return kCoreBadArgument;
        }
    }
    // 2. The key and its type.
    const std::optional<KeyCopy> copied = keyRegistry().copy(binding.key);
    if (!copied || !keyFits(cipherId, *copied)) {
        return kCoreWrongKeyType;
    }
    const KeyCopy& key = *copied;
    // 3. From here the cipher is unbound.
    unbind();
    // 4. A spent key binds in ECB only.
    if (isCounted(cipherId, mode) && limitReached(cipherId, key.byteCounter)) {
        return kCoreDataLimit;
    }
    // 5. The mode, the IV and the contexts.
    if (const Status ivStatus = checkIv(cipherId, mode, binding.iv); ivStatus != kStatusOk) {
        return ivStatus;
    }
    ModeParams params{.cipherId = cipherId,
                      .mode = mode,
                      .direction = CipherDirection::kEncrypt,
                      .key = key.bytes(),
                      .iv = binding.iv,
                      .sbox = sbox,
                      .meshing = key.counterOff,
                      .cfbSegment = 0};
    Result<std::unique_ptr<CipherMode>> encryptor = makeCipherMode(params);
    if (!encryptor.ok()) {
        return encryptor.status();
    }
    std::unique_ptr<CipherMode> decryptor;
    if (hasTwoContexts(mode)) {
        params.direction = CipherDirection::kDecrypt;
        Result<std::unique_ptr<CipherMode>> made = makeCipherMode(params);
        if (!made.ok()) {
            return made.status();
        }
        decryptor = std::move(made.value());
    }
    // 6. The binding.
    recordBinding(binding, std::move(encryptor.value()), std::move(decryptor));
    return kStatusOk;
}

Status Cipher::encrypt(std::span<const uint8_t> input, uint8_t* output, size_t* outputLength) {
    return crypt(true, input, output, outputLength);
}

Status Cipher::decrypt(std::span<const uint8_t> input, uint8_t* output, size_t* outputLength) {
    return crypt(false, input, output, outputLength);
}

}  // namespace kamvo
