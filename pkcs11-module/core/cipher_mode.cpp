/*
 * Builds keyed cipher objects over records that free functions allocate, initialise, run and
 * release. makeCipherMode picks a maker by cipher, the maker picks a mode, and KAMVO_RECORD_CIPHER
 * pastes together the names of the four functions that mode needs. makeRecordCipher then makes the
 * record with its init and gives it to a RecordCipher, which owns it from then on. Since init runs
 * before the wrapper exists, a failed init yields a status and no object. RSA decryption follows
 * the same path with a wrapper of its own.
 */
#include "pkcs11-module/core/cipher_mode.h"

#include <utility>

#include "pkcs11-module/core/aes_des3_contexts.h"
#include "pkcs11-module/core/cipher_service.h"
#include "pkcs11-module/core/core_record.h"
#include "pkcs11-module/core/gost3413_contexts.h"
#include "pkcs11-module/core/rsa_context.h"

namespace kamvo {

namespace {

// A block cipher mode over one kind of tagged record.
template <typename Record, auto Process, auto Free>
class RecordCipher final : public CipherMode {
public:
    explicit RecordCipher(RecordPtr<Record, Free> record) : record_(std::move(record)) {}

    // The output is as long as the input, so a given *outputLength must equal input.size(); a null
    // outputLength skips the check. With 32 bytes of input and *outputLength 16, it is set to 32
    // and kCoreBufferTooSmall comes back before Process runs, so the record has not moved on and
    // the caller can repeat the call with the reported length.
    Status process(std::span<const uint8_t> input, uint8_t* output, size_t* outputLength) override {
        if (outputLength != nullptr && *outputLength != input.size()) {
            *outputLength = input.size();
            return kCoreBufferTooSmall;
        }
        return Process(record_.get(), input.data(), output, input.size());
    }

private:
    RecordPtr<Record, Free> record_;
};

// New, Process and Free are compile-time arguments, so each combination gets its own RecordCipher
// type and no function pointers are stored. The record type is worked out from New, and init is a
// callable that takes the raw record and answers a status.
template <auto New, auto Process, auto Free, typename Init>
Result<std::unique_ptr<CipherMode>> makeRecordCipher(Init init) {
    auto record = makeRecord<New, Free>(init);
    if (!record.ok()) {
        return record.status();
    }
    return makeOwned<CipherMode, RecordCipher<RecordOf<New>, Process, Free>>(
        std::move(record.value()));
}

// The record functions of one cipher's mode are named prefix, mode, verb.
#define KAMVO_RECORD_CIPHER(prefix, Mode, ...)                                      \
    makeRecordCipher<prefix##Mode##New, prefix##Mode##Process, prefix##Mode##Free>( \
        [&](auto* record) { return prefix##Mode##Init(record, __VA_ARGS__); })

Result<std::unique_ptr<CipherMode>> makeGost28147(const CipherModeChoice& choice) {
    // The inits below get bare pointers without lengths, so key and IV must already be as long as
    // the cipher reads.
    const uint8_t* key = choice.key.data();
    const uint8_t* iv = choice.iv.data();
    switch (choice.mode) {
        case kModeEcb:
            // ECB chains nothing from block to block, so neither the IV nor the meshing flag is
            // passed.
            return KAMVO_RECORD_CIPHER(gost28147, Ecb, choice.sbox, choice.direction, key);
        case kModeCtr:
            // The counter mode gets no direction: encrypting and decrypting both XOR the same
            // gamma.
            return KAMVO_RECORD_CIPHER(gost28147, Cnt, choice.sbox, iv, key, choice.meshing);
        case kModeCfb:
            return KAMVO_RECORD_CIPHER(gost28147, Cfb, choice.sbox, choice.direction, iv, key,
                                       choice.meshing);
        default:
            return kCoreBadMode;
    }
}

// Magma and Kuznyechik take the same arguments in every mode.
#define KAMVO_GOST3413_MODES(prefix)                                                      \
    switch (choice.mode) {                                                                \
        case kModeEcb:                                                                    \
            return KAMVO_RECORD_CIPHER(prefix, Ecb, choice.direction, key);               \
        case kModeCtr:                                                                    \
            return KAMVO_RECORD_CIPHER(prefix, Ctr, iv, key);                             \
        case kModeCfb:                                                                    \
            return KAMVO_RECORD_CIPHER(prefix, Cfb, choice.direction, iv, ivLength, key); \
        case kModeCbc:                                                                    \
            return KAMVO_RECORD_CIPHER(prefix, Cbc, choice.direction, iv, ivLength, key); \
        case kModeOfb:                                                                    \
            return KAMVO_RECORD_CIPHER(prefix, Ofb, iv, ivLength, key);                   \
        default:                                                                          \
            return kCoreBadMode;                                                          \
    }

Result<std::unique_ptr<CipherMode>> makeMagma(const CipherModeChoice& choice) {
    // The macro body reads choice, key, iv and ivLength by name, so these locals have to keep
    // their names. Its switch returns on every path, which is why no return follows it.
    const uint8_t* key = choice.key.data();
    const uint8_t* iv = choice.iv.data();
    const size_t ivLength = choice.iv.size();
    KAMVO_GOST3413_MODES(magma)
}

// Differs from makeMagma in the prefix alone; a mode added to the macro needs New, Init, Process
// and Free functions under both prefixes.
Result<std::unique_ptr<CipherMode>> makeKuznyechik(const CipherModeChoice& choice) {
    const uint8_t* key = choice.key.data();
    const uint8_t* iv = choice.iv.data();
    const size_t ivLength = choice.iv.size();
    KAMVO_GOST3413_MODES(kuznyechik)
}

#undef KAMVO_GOST3413_MODES

Result<std::unique_ptr<CipherMode>> makeAes(const CipherModeChoice& choice) {
    const uint8_t* key = choice.key.data();
    // The key's size, not the cipher id, tells the inits which AES variant to run, because the
    // three AES ids share this maker.
    const size_t keyLength = choice.key.size();
    const uint8_t* iv = choice.iv.data();
    switch (choice.mode) {
        case kModeEcb:
            return KAMVO_RECORD_CIPHER(aes, Ecb, key, keyLength, choice.direction);
        case kModeCtr:
            return KAMVO_RECORD_CIPHER(aes, Ctr, iv, key, keyLength);
        case kModeCfb:
            // CKM_AES_CFB64: 64-bit feedback.
            return KAMVO_RECORD_CIPHER(aes, Cfb, iv, key, keyLength, choice.direction, kAesCfb64);
        case kModeCbc:
            return KAMVO_RECORD_CIPHER(aes, Cbc, iv, key, keyLength, choice.direction);
        case kModeOfb:
            return KAMVO_RECORD_CIPHER(aes, Ofb, iv, key, keyLength);
        default:
            return kCoreBadMode;
    }
}

Result<std::unique_ptr<CipherMode>> makeDes3(const CipherModeChoice& choice) {
    const uint8_t* key = choice.key.data();
    const uint8_t* iv = choice.iv.data();
    switch (choice.mode) {
        case kModeEcb:
            return KAMVO_RECORD_CIPHER(des3, Ecb, key, choice.direction);
        case kModeCtr:
            return KAMVO_RECORD_CIPHER(des3, Ctr, iv, key);
        case kModeCfb:
            return KAMVO_RECORD_CIPHER(des3, Cfb, iv, key, choice.direction);
        case kModeCbc:
            return KAMVO_RECORD_CIPHER(des3, Cbc, iv, key, choice.direction);
        case kModeOfb:
            return KAMVO_RECORD_CIPHER(des3, Ofb, iv, key);
        default:
            return kCoreBadMode;
    }
}

#undef KAMVO_RECORD_CIPHER

class RsaDecryption final : public CipherMode {
public:
    RsaDecryption(RecordPtr<RsaContext, rsaFree> key, uint32_t mode, uint32_t oaepHash)
        : key_(std::move(key)), mode_(mode), oaepHash_(oaepHash) {}

    Status process(std::span<const uint8_t> input, uint8_t* output, size_t* outputLength) override {
        if (input.size() != key_->modulusLength) {
            return kCoreDataInvalid;
        }
        // The plaintext is shorter than the block and its length is not known up front, so
        // outputLength is handed to the decryption function instead of being compared with the
        // input as in RecordCipher.
        return mode_ == kModeRsaPkcs1v15
                   ? rsaDecryptPkcs1v15(key_.get(), input.data(), output, outputLength)
                   : rsaDecryptOaep(key_.get(), oaepHash_, input.data(), output, outputLength);
    }

private:
    RecordPtr<RsaContext, rsaFree> key_;
    uint32_t mode_;
    uint32_t oaepHash_;
};

}  // namespace

Result<std::unique_ptr<CipherMode>> makeCipherMode(const CipherModeChoice& choice) {
    switch (choice.cipherId) {
        case kCipherGost28147:
            return makeGost28147(choice);
        case kCipherMagma:
            return makeMagma(choice);
        case kCipherKuznyechik:
            return makeKuznyechik(choice);
        case kCipherAes128:
        case kCipherAes192:
        case kCipherAes256:
            return makeAes(choice);
        case kCipherDes3:
            return makeDes3(choice);
        default:
            return kCoreUnsupported;
    }
}

Result<std::unique_ptr<CipherMode>> makeRsaDecryption(const RsaDecryptionChoice& choice) {
    auto key = makeRecord<rsaNew, rsaFree>([&](RsaContext* record) {
        return rsaInit(record, choice.modulusBits, choice.publicExponent, choice.privateExponent,
                       choice.modulus);
    });
    if (!key.ok()) {
        return key.status();
    }
    // Runs after the key is made, so the key's own status wins over kCoreBadMode; on this return
    // key goes out of scope and its record is released through rsaFree.
    if (choice.mode != kModeRsaPkcs1v15 && choice.mode != kModeRsaOaep) {
        return kCoreBadMode;
    }
    return makeOwned<CipherMode, RsaDecryption>(std::move(key.value()), choice.mode,
                                                choice.oaepHash);
}

}  // namespace kamvo
