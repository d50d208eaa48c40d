#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "pkcs11-module/core/cipher_mode.h"
#include "pkcs11-module/core/mac_context.h"
#include "pkcs11-module/core/status.h"
#include "pki/crypto/gost3413_modes.h"
#include "pki/crypto/kuznyechik.h"

// Kuznyechik and Magma in the core: one class per mode of GOST R
// 34.13-2015 (ECB, CBC, CFB, OFB, CTR, MAC) over either cipher. Keys, IVs,
// data and MACs are byte strings as the standards print them. Every stream
// mode carries its register, counter and gamma position from call to call.
// Data calls answer kCoreBadHandle for a missing buffer and
// kCoreBuffersOverlap for buffers that overlap without being the same.
namespace kamvo {

struct KuznyechikCipher {
    static constexpr size_t kBlock = 16;
    static constexpr size_t kBatch = 4;            // CTR gamma blocks made together
    static constexpr uint8_t kMacConstant = 0x87;  // B = 0^120 || 10000111
    static constexpr size_t kMacSize = 8;
    static constexpr bool kEcbTakesEmpty = false;
    using Keys = icrypto::KuznyechikKeys;
    static void expand(const uint8_t* key, bool decrypt, Keys& keys);
    static void encrypt(const Keys& keys, const uint8_t* in, uint8_t* out, size_t blocks);
    static void decrypt(const Keys& keys, const uint8_t* in, uint8_t* out, size_t blocks);
    // The cipher as the modes take it, with every mode's whole-block runs.
    static icrypto::KuznyechikEncryptor encryptor(const Keys& keys) { return {&keys}; }
    static icrypto::KuznyechikDecryptor decryptor(const Keys& keys) { return {&keys}; }
};

struct MagmaCipher {
    static constexpr size_t kBlock = 8;
    static constexpr size_t kBatch = 3;
    static constexpr uint8_t kMacConstant = 0x1B;  // B = 0^59 || 11011
    static constexpr size_t kMacSize = 4;
    static constexpr bool kEcbTakesEmpty = true;
    struct Keys {
        uint32_t roundKeys[32];
    };
    static void expand(const uint8_t* key, bool decrypt, Keys& keys);
    static void encrypt(const Keys& keys, const uint8_t* in, uint8_t* out, size_t blocks);
    static void decrypt(const Keys& keys, const uint8_t* in, uint8_t* out, size_t blocks);
    static auto encryptor(const Keys& keys) {
        return [&keys](const uint8_t* in, uint8_t* out, size_t blocks) {
            encrypt(keys, in, out, blocks);
        };
    }
    static auto decryptor(const Keys& keys) {
        return [&keys](const uint8_t* in, uint8_t* out, size_t blocks) {
            decrypt(keys, in, out, blocks);
        };
    }
};

inline constexpr size_t kGost3413KeySize = 32;

// A key schedule of either cipher, wiped with its owner.
template <typename Cipher>
struct Gost3413Keys {
    typename Cipher::Keys keys{};
    Gost3413Keys() = default;
    ~Gost3413Keys();
    Gost3413Keys(const Gost3413Keys&) = delete;
    Gost3413Keys& operator=(const Gost3413Keys&) = delete;
};

// ECB. Replaces kuznyechikEcbNew, kuznyechikEcbInit, kuznyechikEcbProcess
// and kuznyechikEcbFree, and the magmaEcb four. Lengths that are not whole
// blocks answer kCoreBadDataLength, 0 too except for Magma.
template <typename Cipher>
class Gost3413Ecb final : public CipherMode {
public:
    // Direction 0 encrypts, anything else decrypts; a missing key answers
    // kCoreBadHandle.
    static Result<std::unique_ptr<CipherMode>> make(uint32_t direction,
                                                    std::span<const uint8_t> key);
    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override;

private:
    Gost3413Ecb() = default;

    Gost3413Keys<Cipher> keys_;
    bool decrypt_ = false;
};

// What CBC, CFB and OFB keep: the key schedule and the register R of m
// bytes (the IV's length), allocated apart and wiped with the mode.
template <typename Cipher>
class Gost3413Register {
protected:
    Gost3413Register() = default;
    ~Gost3413Register();
    Gost3413Register(const Gost3413Register&) = delete;
    Gost3413Register& operator=(const Gost3413Register&) = delete;
    // kCoreBadHandle for a missing key or IV, an IV shorter than a block, or
    // (wholeBlocks) not a multiple of it; kCoreNoMemory when the register
    // cannot be allocated.
    Status start(std::span<const uint8_t> iv, std::span<const uint8_t> key, bool inverse,
                 bool wholeBlocks);

    Gost3413Keys<Cipher> keys_;
    std::unique_ptr<uint8_t[]> register_;
    size_t registerLength_ = 0;
    uint8_t gamma_[Cipher::kBlock] = {};
    uint32_t position_ = Cipher::kBlock;
};

// CBC with m = the IV length, a multiple of the block. Replaces
// kuznyechikCbcNew, kuznyechikCbcInit, kuznyechikCbcProcess and
// kuznyechikCbcFree, and the magmaCbc four. Lengths that are not a positive
// number of blocks answer kCoreBadDataLength.
template <typename Cipher>
class Gost3413Cbc final : public CipherMode, private Gost3413Register<Cipher> {
public:
    // Direction 0 encrypts, anything else decrypts.
    static Result<std::unique_ptr<CipherMode>> make(uint32_t direction, std::span<const uint8_t> iv,
                                                    std::span<const uint8_t> key);
    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override;

private:
    Gost3413Cbc() = default;

    bool decrypt_ = false;
};

// CFB with the segment a whole block and m = the IV length, at least a
// block. Replaces kuznyechikCfbNew, kuznyechikCfbInit, kuznyechikCfbProcess
// and kuznyechikCfbFree, and the magmaCfb four. A length of 0 answers
// kCoreBadHandle.
template <typename Cipher>
class Gost3413Cfb final : public CipherMode, private Gost3413Register<Cipher> {
public:
    // Direction 0 encrypts, anything else decrypts.
    static Result<std::unique_ptr<CipherMode>> make(uint32_t direction, std::span<const uint8_t> iv,
                                                    std::span<const uint8_t> key);
    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override;

private:
    Gost3413Cfb() = default;

    bool decrypt_ = false;
};

// OFB with m = the IV length, a multiple of the block. Replaces
// kuznyechikOfbNew, kuznyechikOfbInit, kuznyechikOfbProcess and
// kuznyechikOfbFree, and the magmaOfb four. A length of 0 answers
// kCoreBadHandle.
template <typename Cipher>
class Gost3413Ofb final : public CipherMode, private Gost3413Register<Cipher> {
public:
    static Result<std::unique_ptr<CipherMode>> make(std::span<const uint8_t> iv,
                                                    std::span<const uint8_t> key);
    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override;

private:
    Gost3413Ofb() = default;
};

// CTR: the IV is half a block and the counter starts as IV || 0. Replaces
// kuznyechikCtrNew, kuznyechikCtrInit, kuznyechikCtrProcess and
// kuznyechikCtrFree, and the magmaCtr four. A length of 0 answers
// kCoreBadHandle.
template <typename Cipher>
class Gost3413Ctr final : public CipherMode {
public:
    // A missing key or IV, or an IV shorter than half a block, answers
    // kCoreBadHandle.
    static Result<std::unique_ptr<CipherMode>> make(std::span<const uint8_t> iv,
                                                    std::span<const uint8_t> key);
    ~Gost3413Ctr() override;
    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override;

private:
    Gost3413Ctr() = default;

    Gost3413Keys<Cipher> keys_;
    uint8_t counter_[Cipher::kBlock] = {};
    uint8_t gamma_[Cipher::kBlock * Cipher::kBatch] = {};
    uint32_t position_ = Cipher::kBlock * Cipher::kBatch;
};

// The MAC of GOST R 34.13-2015 (padding procedure 3): 8 bytes for
// Kuznyechik, 4 for Magma, one message per object. Replaces
// kuznyechikMacNew, kuznyechikMacInit, kuznyechikMacUpdate,
// kuznyechikMacFinal and kuznyechikMacFree, and the magmaMac five.
template <typename Cipher>
class Gost3413Mac final : public MacContext {
public:
    // A missing key answers kCoreBadHandle.
    static Result<std::unique_ptr<MacContext>> make(std::span<const uint8_t> key);
    ~Gost3413Mac() override;
    Status update(std::span<const uint8_t> data) override;
    Status final(std::span<uint8_t> mac) override;
    uint32_t length() const override { return Cipher::kMacSize; }

private:
    Gost3413Mac() = default;

    Gost3413Keys<Cipher> keys_;
    icrypto::gost3413::MacState<Cipher::kBlock> state_{};
};

using KuznyechikEcb = Gost3413Ecb<KuznyechikCipher>;
using KuznyechikCbc = Gost3413Cbc<KuznyechikCipher>;
using KuznyechikCfb = Gost3413Cfb<KuznyechikCipher>;
using KuznyechikOfb = Gost3413Ofb<KuznyechikCipher>;
using KuznyechikCtr = Gost3413Ctr<KuznyechikCipher>;
using KuznyechikMac = Gost3413Mac<KuznyechikCipher>;
using MagmaEcb = Gost3413Ecb<MagmaCipher>;
using MagmaCbc = Gost3413Cbc<MagmaCipher>;
using MagmaCfb = Gost3413Cfb<MagmaCipher>;
using MagmaOfb = Gost3413Ofb<MagmaCipher>;
using MagmaCtr = Gost3413Ctr<MagmaCipher>;
using MagmaMac = Gost3413Mac<MagmaCipher>;

}  // namespace kamvo
