#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "pkcs11-module/core/gost28147_contexts.h"
#include "pkcs11-module/core/status.h"

// One direction of a bound cipher as an object: the cipher service keeps an
// encrypting and a decrypting one per handle and never asks which cipher or
// mode it holds.
namespace kamvo {

class CipherMode {
public:
    virtual ~CipherMode() = default;
    // outputLength, when given, says how much output the caller takes and
    // receives what was written: a block cipher writes as many bytes as it
    // reads (0x80000007 with the length written back otherwise); RSA writes
    // the message.
    virtual Status process(std::span<const uint8_t> input, uint8_t* output,
                           size_t* outputLength) = 0;
};

// A symmetric cipher (the cipher service's ids) in one mode and direction
// (0 encrypts, 1 decrypts). meshing is the GOST 28147-89 key's counter-off
// flag; sbox serves GOST 28147-89 only.
struct CipherModeChoice {
    uint32_t cipherId = 0;
    uint32_t mode = 0;
    uint32_t direction = 0;
    std::span<const uint8_t> key;
    uint32_t meshing = 0;
    std::span<const uint8_t> iv;
    SboxRows sbox = nullptr;
};

// The mode keyed and ready, or the status that stopped it: 0x80000004 for
// an unknown cipher, 0x80000005 for a mode the cipher does not have.
Result<std::unique_ptr<CipherMode>> makeCipherMode(const CipherModeChoice& choice);

// RSA decryption with a private key: a modulus-long block at a time, in
// mode 6 (PKCS#1 v1.5) or 7 (OAEP over oaepHash, an RSA hash id).
struct RsaDecryptionChoice {
    uint32_t modulusBits = 0;
    uint32_t publicExponent = 0;
    const uint8_t* privateExponent = nullptr;
    const uint8_t* modulus = nullptr;
    uint32_t mode = 0;
    uint32_t oaepHash = 0;
};

Result<std::unique_ptr<CipherMode>> makeRsaDecryption(const RsaDecryptionChoice& choice);

}  // namespace kamvo
