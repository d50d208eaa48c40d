/*
 * Turns the numeric cipher, mode and MAC ids of a request into a keyed object behind CipherMode or
 * MacContext. For block ciphers the cipher id is matched first and the mode second, so an unknown
 * cipher answers kCoreUnsupported whatever mode came with it. Keying and the checks of key and IV
 * happen in the make functions called from here, whose status is passed on unchanged. RSA
 * decryption is built here too, as a CipherMode that owns its key.
 */
#include "pkcs11-module/core/cipher_factory.h"

#include <utility>

#include "pkcs11-module/core/cipher_modes.h"
#include "pkcs11-module/core/cipher_service.h"
#include "pkcs11-module/core/hmac_kdf.h"
#include "pkcs11-module/core/owned_record.h"
#include "pkcs11-module/core/rsa_context.h"

namespace kamvo {

namespace {

// GOST 28147-89's counter and CFB are its own members of the family.
Result<std::unique_ptr<CipherMode>> makeGost28147Mode(const ModeParams& params) {
    switch (params.mode) {
        case kModeEcb:
            return makeEcb(params);
        case kModeCtr:
            return makeGost28147Gamma(params);
        case kModeCfb:
            return makeGost28147Cfb(params);
        default:
            return kCoreBadMode;
    }
}

Result<std::unique_ptr<CipherMode>> makeGenericMode(const ModeParams& params) {
    switch (params.mode) {
        case kModeEcb:
            return makeEcb(params);
        case kModeCtr:
            return makeCtr(params);
        case kModeCfb:
            return makeCfb(params);
        case kModeCbc:
            return makeCbc(params);
        case kModeOfb:
            return makeOfb(params);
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
        // A 2048-bit modulus takes exactly 256 bytes here; shorter or longer input is refused
        // before the private key is used.
        if (input.size() != key_->modulusLength()) {
            return kCoreDataInvalid;
        }
        // Whatever is not PKCS#1 v1.5 goes to OAEP, which holds because makeRsaDecryption lets no
        // third mode through.
        return mode_ == kModeRsaPkcs1v15 ? key_->decryptPkcs1v15(input, output)
                                         : key_->decryptOaep(oaepHash_, input, output);
    }

private:
    std::unique_ptr<RsaContext> key_;
    uint32_t mode_;
    uint32_t oaepHash_;
};

}  // namespace

Result<std::unique_ptr<CipherMode>> makeCipherMode(const ModeParams& params) {
    switch (params.cipherId) {
        case kCipherGost28147:
            return makeGost28147Mode(params);
        case kCipherMagma:
        case kCipherKuznyechik:
        case kCipherAes128:
        case kCipherAes192:
        case kCipherAes256:
        case kCipherDes3:
            return makeGenericMode(params);
        default:
            return kCoreUnsupported;
    }
}

Result<std::unique_ptr<CipherMode>> makeRsaDecryption(const RsaDecryptionChoice& choice) {
    Result<std::unique_ptr<RsaContext>> key = RsaContext::make(
        choice.modulusBits, choice.publicExponent, choice.privateExponent, choice.modulus);
    // The key is judged before the mode, so a bad key with a bad mode answers the key's status.
    if (!key.ok()) {
        return key.status();
    }
    if (choice.mode != kModeRsaPkcs1v15 && choice.mode != kModeRsaOaep) {
        return kCoreBadMode;
    }
    return makeOwned<CipherMode, RsaDecryption>(std::move(key.value()), choice.mode,
                                                choice.oaepHash);
}

Result<std::unique_ptr<MacContext>> makeBlockMac(const ModeParams& params) {
    switch (params.cipherId) {
        case kCipherGost28147:
            return makeGost28147Mac(params);
        case kCipherMagma:
        case kCipherKuznyechik:
            return makeCmac(params);
        // AES and Triple DES have modes in makeCipherMode but end here as unsupported.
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
    // The pointer is moved out of its Result and wrapped again, since a Result of the derived
    // pointer is a separate type from a Result of the interface pointer.
    return std::unique_ptr<MacContext>(std::move(made.value()));
}

}  // namespace kamvo
