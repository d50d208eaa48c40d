#include "pkcs11-module/core/cipher_factory.h"

#include <utility>

#include "pkcs11-module/core/aes_des3_contexts.h"
#include "pkcs11-module/core/cipher_service.h"
#include "pkcs11-module/core/gost3413_contexts.h"
#include "pkcs11-module/core/hmac_kdf.h"
#include "pkcs11-module/core/mac_service.h"
#include "pkcs11-module/core/owned_record.h"
#include "pkcs11-module/core/rsa_context.h"

namespace kamvo {

namespace {

Result<std::unique_ptr<CipherMode>> makeGost28147(const CipherModeChoice& choice) {
    switch (choice.mode) {
        case kModeEcb:
            return Gost28147Ecb::make(choice.sbox, choice.direction, choice.key);
        case kModeCtr:
            return Gost28147Counter::make(choice.sbox, choice.iv, choice.key, choice.meshing);
        case kModeCfb:
            return Gost28147Cfb::make(choice.sbox, choice.direction, choice.iv, choice.key,
                                      choice.meshing);
        default:
            return kCoreBadMode;
    }
}

// Magma and Kuznyechik take the same arguments in every mode.
template <typename Cipher>
Result<std::unique_ptr<CipherMode>> makeGost3413(const CipherModeChoice& choice) {
    switch (choice.mode) {
        case kModeEcb:
            return Gost3413Ecb<Cipher>::make(choice.direction, choice.key);
        case kModeCtr:
            return Gost3413Ctr<Cipher>::make(choice.iv, choice.key);
        case kModeCfb:
            return Gost3413Cfb<Cipher>::make(choice.direction, choice.iv, choice.key);
        case kModeCbc:
            return Gost3413Cbc<Cipher>::make(choice.direction, choice.iv, choice.key);
        case kModeOfb:
            return Gost3413Ofb<Cipher>::make(choice.iv, choice.key);
        default:
            return kCoreBadMode;
    }
}

// AES and Triple DES alike; AES's CFB is CKM_AES_CFB64's, with 64-bit
// feedback.
template <typename Blocks>
Result<std::unique_ptr<CipherMode>> makeClassic(const CipherModeChoice& choice, uint32_t segment) {
    switch (choice.mode) {
        case kModeEcb:
            return ClassicEcb<Blocks>::make(choice.key, choice.direction);
        case kModeCtr:
            return ClassicCtr<Blocks>::make(choice.key, choice.iv);
        case kModeCfb:
            return ClassicCfb<Blocks>::make(choice.key, choice.iv, choice.direction, segment);
        case kModeCbc:
            return ClassicCbc<Blocks>::make(choice.key, choice.iv, choice.direction);
        case kModeOfb:
            return ClassicOfb<Blocks>::make(choice.key, choice.iv);
        default:
            return kCoreBadMode;
    }
}

struct RsaFree {
    void operator()(RsaContext* context) const noexcept { rsaFree(context); }
};
using RsaKey = std::unique_ptr<RsaContext, RsaFree>;

// Replaces the cipher service's use of rsaDecryptPkcs1v15 and
// rsaDecryptOaep on its RSA context.
class RsaDecryption final : public CipherMode {
public:
    RsaDecryption(RsaKey key, uint32_t mode, uint32_t oaepHash)
        : key_(std::move(key)), mode_(mode), oaepHash_(oaepHash) {}

    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override {
        if (input.size() != key_->modulusLength) {
            return kCoreDataInvalid;
        }
        size_t written = output.size();
        const Status status =
            mode_ == kModeRsaPkcs1v15
                ? rsaDecryptPkcs1v15(key_.get(), input.data(), output.data(), &written)
                : rsaDecryptOaep(key_.get(), oaepHash_, input.data(), output.data(), &written);
        if (status != kStatusOk) {
            return status;
        }
        return written;
    }

private:
    RsaKey key_;
    uint32_t mode_;
    uint32_t oaepHash_;
};

struct HmacFree {
    void operator()(HmacContext* context) const noexcept { hmacFree(context); }
};

// The HMAC of hmac_kdf.h as a MAC of the MAC service.
class Hmac final : public MacContext {
public:
    explicit Hmac(std::unique_ptr<HmacContext, HmacFree> context) : context_(std::move(context)) {
        hmacLength(context_.get(), &length_);
    }

    Status update(std::span<const uint8_t> data) override {
        return hmacUpdate(context_.get(), data.data(), data.size());
    }
    Status final(std::span<uint8_t> mac) override {
        if (mac.size() < length_) {
            return kCoreBadHandle;
        }
        return hmacFinal(context_.get(), mac.data());
    }
    uint32_t length() const override { return length_; }

private:
    std::unique_ptr<HmacContext, HmacFree> context_;
    uint32_t length_ = 0;
};

}  // namespace

Result<std::unique_ptr<CipherMode>> makeCipherMode(const CipherModeChoice& choice) {
    switch (choice.cipherId) {
        case kCipherGost28147:
            return makeGost28147(choice);
        case kCipherMagma:
            return makeGost3413<MagmaCipher>(choice);
        case kCipherKuznyechik:
            return makeGost3413<KuznyechikCipher>(choice);
        case kCipherAes128:
        case kCipherAes192:
        case kCipherAes256:
            return makeClassic<AesBlocks>(choice, kAesCfb64);
        case kCipherDes3:
            return makeClassic<Des3Blocks>(choice, Des3Blocks::kBlock);
        default:
            return kCoreUnsupported;
    }
}

Result<std::unique_ptr<CipherMode>> makeRsaDecryption(const RsaDecryptionChoice& choice) {
    RsaKey key(rsaNew());
    if (key == nullptr) {
        return kCoreNoMemory;
    }
    if (const Status status = rsaInit(key.get(), choice.modulusBits, choice.publicExponent,
                                      choice.privateExponent, choice.modulus);
        status != kStatusOk) {
        return status;
    }
    if (choice.mode != kModeRsaPkcs1v15 && choice.mode != kModeRsaOaep) {
        return kCoreBadMode;
    }
    return makeOwned<CipherMode, RsaDecryption>(std::move(key), choice.mode, choice.oaepHash);
}

Result<std::unique_ptr<MacContext>> makeBlockMac(const BlockMacChoice& choice) {
    switch (choice.macType) {
        case kMacGost28147:
            return Gost28147Mac::make(choice.sbox, choice.key, choice.meshing);
        case kMacMagma:
            return MagmaMac::make(choice.key);
        case kMacKuznyechik:
            return KuznyechikMac::make(choice.key);
        default:
            return kCoreUnsupported;
    }
}

Result<std::unique_ptr<MacContext>> makeHmac(uint32_t hmacId, std::span<const uint8_t> key,
                                             SboxRows sbox) {
    std::unique_ptr<HmacContext, HmacFree> context(hmacNew());
    if (context == nullptr) {
        return kCoreNoMemory;
    }
    if (const Status status = hmacInit(context.get(), hmacId, key.data(), key.size(), sbox);
        status != kStatusOk) {
        return status;
    }
    return makeOwned<MacContext, Hmac>(std::move(context));
}

}  // namespace kamvo
