#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "pkcs11-module/core/cipher_mode.h"
#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/service_handles.h"

// The cipher service: ciphers bound to a cipher, a mode
// and a key of the key registry, through which data is encrypted and
// decrypted in one or more calls. It counts the bytes processed under the
// GOST keys and stops at their data limits; it never pads.
namespace kamvo {

// Cipher ids.
inline constexpr uint32_t kCipherGost28147 = 1;
inline constexpr uint32_t kCipherMagma = 2;
inline constexpr uint32_t kCipherKuznyechik = 3;
inline constexpr uint32_t kCipherAes128 = 9;
inline constexpr uint32_t kCipherAes192 = 10;
inline constexpr uint32_t kCipherAes256 = 11;
inline constexpr uint32_t kCipherDes3 = 12;
// RSA with a 1024-, 1280-, 1536-, 1792- and 2048-bit modulus: decryption
// with the private key only.
inline constexpr uint32_t kCipherRsa1024 = 23;
inline constexpr uint32_t kCipherRsa2048 = 27;

// Mode ids.
inline constexpr uint32_t kModeEcb = 1;
inline constexpr uint32_t kModeCtr = 2;  // the gamma mode for GOST 28147-89
inline constexpr uint32_t kModeCfb = 3;
inline constexpr uint32_t kModeCbc = 4;
inline constexpr uint32_t kModeOfb = 5;
inline constexpr uint32_t kModeRsaPkcs1v15 = 6;
inline constexpr uint32_t kModeRsaOaep = 7;

// What a handle is bound to. parameterSet is the S-box set 1..8 of GOST
// 28147-89 or the public-exponent code of RSA. The last two serve RSA: the
// OAEP hash (0 none, 15 SHA-1, 17..19 SHA-256/384/512) and the modulus,
// whose length is the modulus bytes; the key is then the private exponent
// (type 9, as long as the modulus, its parameter the exponent code).
struct CipherBinding {
    uint32_t cipherId = 0;
    uint32_t parameterSet = 0;
    uint32_t mode = 0;
    CryptoHandle key = 0;
    std::span<const uint8_t> iv;
    uint32_t hashId = 0;
    std::span<const uint8_t> modulus;
};

// One cipher of the service: unbound until init, then bound to a cipher, a
// mode and a key, on which it holds a reference.
class Cipher final : public ServiceObject {
public:
    // Binds (or re-binds) the cipher.
    Status init(const CipherBinding& binding);
    // outputLength receives the bytes written (for RSA the message length);
    // the output buffer is at least as long as the input. A call that
    // crosses the key's data limit processes the bytes up to it and answers
    // kCoreDataLimit.
    Status encrypt(std::span<const uint8_t> input, uint8_t* output, size_t* outputLength);
    Status decrypt(std::span<const uint8_t> input, uint8_t* output, size_t* outputLength);

private:
    Status initRsa(const CipherBinding& binding);
    Status crypt(bool encrypt, std::span<const uint8_t> input, uint8_t* output,
                 size_t* outputLength);
    void unbind();
    void recordBinding(const CipherBinding& binding, std::unique_ptr<CipherMode> encryptor,
                       std::unique_ptr<CipherMode> decryptor);

    uint32_t cipherId_ = 0;  // 0 while unbound
    uint32_t mode_ = 0;
    std::unique_ptr<CipherMode> encryptor_;  // null for RSA, which only decrypts
    // Null for CTR and OFB, whose one key stream serves both ways.
    std::unique_ptr<CipherMode> decryptor_;
    KeyReference key_;  // the bound key; none while unbound
};

// A new unbound cipher, or null when memory runs out.
std::unique_ptr<Cipher> makeCipher();

}  // namespace kamvo
