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

// The RSA key's decryption as a mode of the cipher service, one
// modulus-long block at a time.
class RsaDecryption final : public CipherMode {
public:
    RsaDecryption(std::unique_ptr<RsaContext> key, uint32_t mode, uint32_t oaepHash)
        : key_(std::move(key)), mode_(mode), oaepHash_(oaepHash) {}

    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override {
        if (input.size() != key_->modulusLength()) {
            return kCoreDataInvalid;
        }
        return mode_ == kModeRsaPkcs1v15 ? key_->decryptPkcs1v15(input, output)
                                         : key_->decryptOaep(oaepHash_, input, output);
    }

private:
    std::unique_ptr<RsaContext> key_;
    uint32_t mode_;
    uint32_t oaepHash_;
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
    Result<std::unique_ptr<RsaContext>> key = RsaContext::make(
        choice.modulusBits, choice.publicExponent, choice.privateExponent, choice.modulus);
    if (!key.ok()) {
        return key.status();
    }
    if (choice.mode != kModeRsaPkcs1v15 && choice.mode != kModeRsaOaep) {
        return kCoreBadMode;
    }
    return makeOwned<CipherMode, RsaDecryption>(std::move(key.value()), choice.mode,
                                                choice.oaepHash);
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
    Result<std::unique_ptr<HmacContext>> made = HmacContext::make(hmacId, key, sbox);
    if (!made.ok()) {
        return made.status();
    }
    return std::unique_ptr<MacContext>(std::move(made.value()));
}

}  // namespace kamvo
