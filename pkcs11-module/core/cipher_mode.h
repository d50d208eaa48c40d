#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pkcs11-module/core/gost28147_sbox_set.h"
#include "pkcs11-module/core/status.h"

// One direction of a bound cipher as an object: the cipher service keeps an
// encrypting and a decrypting one per handle and never asks which cipher or
// mode it holds. Every mode is keyed when it is made, so none can be used
// before it is ready.
namespace kamvo {

enum class CipherDirection : uint8_t { kEncrypt, kDecrypt };

class CipherMode {
public:
    virtual ~CipherMode() = default;
    // Writes what input gives into output and answers how many bytes that
    // was: as many as input holds for a block cipher mode, the message for
    // RSA. A block cipher mode given less room than input answers
    // kCoreBufferTooSmall and writes nothing.
    virtual Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) = 0;
};

// Everything a block cipher mode or MAC is made from (cipher_factory.h).
struct ModeParams {
    uint32_t cipherId = 0;  // the core's cipher ids (cipher_service.h)
    uint32_t mode = 0;      // kModeEcb .. kModeOfb; a MAC has none
    CipherDirection direction = CipherDirection::kEncrypt;
    std::span<const uint8_t> key;
    std::span<const uint8_t> iv;
    // GOST 28147-89 only: its S-box set, and the key's counter-off flag that
    // switches key meshing on.
    SboxRows sbox = nullptr;
    bool meshing = false;
    // CFB's segment in bytes: the block or 8; 0 takes the cipher's own (8
    // for AES, whose mechanism is CFB-64; the block for the others).
    size_t cfbSegment = 0;
};

}  // namespace kamvo
