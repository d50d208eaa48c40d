#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "pkcs11-module/core/cipher_mode.h"
#include "pkcs11-module/core/status.h"
#include "pki/crypto/aes.h"
#include "pki/crypto/des3.h"

// AES and Triple DES in the core: ECB, CBC, CFB, OFB and CTR, each a mode
// object over one of the two block ciphers. Every mode carries its register
// (chaining value, feedback block or counter) and its key-stream position
// from call to call, so a message may be processed in pieces. A length of 0
// succeeds and writes nothing.
namespace kamvo {

// The AES CFB segment: the full block, or 8 bytes for CFB-64.
inline constexpr uint32_t kAesCfbFullBlock = 16;
inline constexpr uint32_t kAesCfb64 = 8;

// AES under one key schedule, wiped with it.
class AesBlocks {
public:
    static constexpr size_t kBlock = icrypto::kAesBlockSize;
    AesBlocks() = default;
    ~AesBlocks();
    AesBlocks(const AesBlocks&) = delete;
    AesBlocks& operator=(const AesBlocks&) = delete;

    // kCoreWrongKeyType for a key of another length than 16, 24 or 32 bytes.
    Status expand(std::span<const uint8_t> key, bool inverse);
    const icrypto::AesKeys& keys() const { return keys_; }

private:
    icrypto::AesKeys keys_{};
};

// Triple DES (keying option 1) under one schedule, wiped with it; the
// schedule's order carries the direction.
class Des3Blocks {
public:
    static constexpr size_t kBlock = icrypto::kDes3BlockSize;
    static constexpr size_t kKeySize = 24;
    Des3Blocks() = default;
    ~Des3Blocks();
    Des3Blocks(const Des3Blocks&) = delete;
    Des3Blocks& operator=(const Des3Blocks&) = delete;

    // Up to 24 bytes, zeros filling a shorter key; kCoreBadHandle for none
    // or a longer one.
    Status expand(std::span<const uint8_t> key, bool inverse);
    const icrypto::Des3Keys& keys() const { return keys_; }

private:
    icrypto::Des3Keys keys_{};
};

// ECB. Replaces aesEcbNew, aesEcbInit, aesEcbProcess and aesEcbFree, and
// des3EcbNew, des3EcbInit, des3EcbProcess and des3EcbFree. Lengths that are
// not whole blocks answer kCoreBadDataLength.
template <typename Blocks>
class ClassicEcb final : public CipherMode {
public:
    // direction 0 encrypts, 1 decrypts; another, or a missing key, answers
    // kCoreBadHandle.
    static Result<std::unique_ptr<CipherMode>> make(std::span<const uint8_t> key,
                                                    uint32_t direction);
    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override;

private:
    ClassicEcb() = default;

    Blocks blocks_;
    bool decrypt_ = false;
};

// CBC. Replaces aesCbcNew, aesCbcInit, aesCbcProcess and aesCbcFree, and
// the des3Cbc four. Lengths that are not whole blocks answer
// kCoreBadDataLength.
template <typename Blocks>
class ClassicCbc final : public CipherMode {
public:
    // iv is one block; a missing key or IV, or a direction other than 0
    // and 1, answers kCoreBadHandle.
    static Result<std::unique_ptr<CipherMode>> make(std::span<const uint8_t> key,
                                                    std::span<const uint8_t> iv,
                                                    uint32_t direction);
    ~ClassicCbc() override;
    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override;

private:
    ClassicCbc() = default;

    Blocks blocks_;
    bool decrypt_ = false;
    uint8_t register_[Blocks::kBlock] = {};
};

// What the three stream modes keep between calls: the forward cipher, the
// register (feedback block, OFB register or counter) and the key-stream
// block with the count of its bytes used.
template <typename Blocks>
class ClassicStream {
protected:
    ClassicStream() = default;
    ~ClassicStream();
    ClassicStream(const ClassicStream&) = delete;
    ClassicStream& operator=(const ClassicStream&) = delete;
    // kCoreBadHandle for a missing key or IV.
    Status start(std::span<const uint8_t> key, std::span<const uint8_t> iv, uint32_t position);
    // A mode just allocated (null when memory ran out), started on key and
    // iv with no key stream ready.
    template <typename Mode>
    static Result<std::unique_ptr<CipherMode>> started(std::unique_ptr<Mode> mode,
                                                       std::span<const uint8_t> key,
                                                       std::span<const uint8_t> iv);

    Blocks blocks_;
    uint8_t register_[Blocks::kBlock] = {};
    uint8_t gamma_[Blocks::kBlock] = {};
    uint32_t position_ = 0;
};

// CFB with a segment of a whole block or 8 bytes (AES's CFB-64).
// Replaces aesCfbNew, aesCfbInit, aesCfbProcess and aesCfbFree, and the
// des3Cfb four.
template <typename Blocks>
class ClassicCfb final : public CipherMode, public ClassicStream<Blocks> {
public:
    // A segment other than the block and 8 bytes answers kCoreBadArgument; a missing key or IV, or
    // a direction other than 0 and 1, kCoreBadHandle.
    static Result<std::unique_ptr<CipherMode>> make(std::span<const uint8_t> key,
                                                    std::span<const uint8_t> iv, uint32_t direction,
                                                    uint32_t segment);
    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override;

private:
    ClassicCfb() = default;

    bool decrypt_ = false;
    uint32_t segment_ = Blocks::kBlock;
};

// OFB. Replaces aesOfbNew, aesOfbInit, aesOfbProcess and aesOfbFree, and
// the des3Ofb four.
template <typename Blocks>
class ClassicOfb final : public CipherMode, public ClassicStream<Blocks> {
public:
    static Result<std::unique_ptr<CipherMode>> make(std::span<const uint8_t> key,
                                                    std::span<const uint8_t> iv);
    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override;

private:
    ClassicOfb() = default;
};

// CTR: the IV is the first counter block, incremented over the whole block
// as a big-endian number. Replaces aesCtrNew, aesCtrInit, aesCtrProcess and
// aesCtrFree, and the des3Ctr four.
template <typename Blocks>
class ClassicCtr final : public CipherMode, public ClassicStream<Blocks> {
public:
    static Result<std::unique_ptr<CipherMode>> make(std::span<const uint8_t> key,
                                                    std::span<const uint8_t> iv);
    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override;

private:
    ClassicCtr() = default;
};

using AesEcb = ClassicEcb<AesBlocks>;
using AesCbc = ClassicCbc<AesBlocks>;
using AesCfb = ClassicCfb<AesBlocks>;
using AesOfb = ClassicOfb<AesBlocks>;
using AesCtr = ClassicCtr<AesBlocks>;
using Des3Ecb = ClassicEcb<Des3Blocks>;
using Des3Cbc = ClassicCbc<Des3Blocks>;
using Des3Cfb = ClassicCfb<Des3Blocks>;
using Des3Ofb = ClassicOfb<Des3Blocks>;
using Des3Ctr = ClassicCtr<Des3Blocks>;

}  // namespace kamvo
