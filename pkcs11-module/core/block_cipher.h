#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "pkcs11-module/core/cipher_mode.h"
#include "pkcs11-module/core/status.h"

// The block ciphers of the core (AES, Triple DES, GOST 28147-89, Magma,
// Kuznyechik) behind one interface that the modes of cipher_modes.h run
// over. The primitives are those of pki/crypto; a cipher here is one of them
// keyed for one direction.
namespace kamvo {

// What the modes of one cipher refuse and how they take an IV: the
// SP 800-38A modes of AES and Triple DES take what they are given, the
// GOST R 34.13-2015 modes of Magma and Kuznyechik check their buffers and
// take a register as long as the IV, GOST 28147-89's ECB checks overlap.
struct ModeRules {
    bool refusesMissingBuffers = false;  // kCoreBadHandle for a buffer without data
    bool refusesOverlap = false;         // kCoreBuffersOverlap unless the same buffer
    bool ecbTakesEmpty = true;           // else kCoreBadDataLength
    bool cbcTakesEmpty = true;           // else kCoreBadDataLength
    bool streamTakesEmpty = true;        // else kCoreBadHandle
    // CBC, CFB and OFB keep a register as long as the IV (m of GOST R
    // 34.13-2015) rather than one block.
    bool registerOfIvLength = false;
    // CTR's IV is half a block, the counter's other half starting at zero.
    bool halfBlockCounter = false;
};

// One keyed block cipher. Every call takes whole blocks, many at once, and
// the modes' whole-block runs with a register of one block (CBC, CFB and
// MAC chaining, OFB's gamma, CTR's big-endian counter) are the cipher's own,
// so that each runs on the widest road its chaining allows. Input and output
// may be the same buffer.
class BlockCipher {
public:
    virtual ~BlockCipher() = default;
    virtual size_t blockSize() const = 0;
    virtual const ModeRules& rules() const = 0;
    // The blocks through the cipher in the direction it was keyed for.
    virtual void crypt(const uint8_t* input, uint8_t* output, size_t blocks) const = 0;
    // CBC in the keyed direction; chain is the register.
    virtual void cbc(uint8_t* chain, const uint8_t* input, uint8_t* output,
                     size_t blocks) const = 0;
    // The stream runs and the MAC's chaining run the forward cipher.
    virtual void cfb(bool decrypt, uint8_t* chain, const uint8_t* input, uint8_t* output,
                     size_t blocks) const = 0;
    virtual void ofb(uint8_t* chain, const uint8_t* input, uint8_t* output,
                     size_t blocks) const = 0;
    virtual void ctr(uint8_t* counter, const uint8_t* input, uint8_t* output,
                     size_t blocks) const = 0;
    virtual void mac(uint8_t* chain, const uint8_t* input, size_t blocks) const = 0;
};

// The cipher of params.cipherId keyed with params.key (and params.sbox for
// GOST 28147-89) for direction. kCoreBadHandle for a missing key or S-box
// set, or a key of the wrong length (AES: kCoreWrongKeyType);
// kCoreUnsupported for another cipher; kCoreNoMemory.
Result<std::unique_ptr<BlockCipher>> makeBlockCipher(const ModeParams& params,
                                                     CipherDirection direction);

}  // namespace kamvo
