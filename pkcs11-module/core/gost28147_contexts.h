#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "pkcs11-module/core/cipher_mode.h"
#include "pkcs11-module/core/mac_context.h"
#include "pkcs11-module/core/status.h"
#include "pki/crypto/gost28147.h"

// GOST 28147-89 in the core: ECB, counter, CFB and MAC objects around the
// shared code of pki/crypto, and the key wrap of RFC 4357. S-box sets are
// passed as their eight rows; keys are 32 bytes, IVs 8. The meshing switch
// is the key's counter-off flag: when set, the key is meshed every 1024
// bytes.
namespace kamvo {

inline constexpr size_t kGost28147WrappedSize = 44;  // UKM, encrypted key, MAC

using SboxRows = const uint8_t (*)[16];

// The built-in set of index 1..8 (or the one a test put in its place,
// gost28147_sbox_set.h), or null.
SboxRows gost28147SboxSet(uint32_t index);
void gost28147ExpandSbox(SboxRows sbox, icrypto::Gost28147Tables& tables);

// ECB. Replaces gost28147EcbNew, gost28147EcbInit, gost28147EcbProcess and
// gost28147EcbFree. Lengths that are not whole blocks answer
// kCoreBadDataLength (0 succeeds); buffers that overlap without being the
// same kCoreBuffersOverlap.
class Gost28147Ecb final : public CipherMode {
public:
    // Direction 0 encrypts, anything else decrypts; a missing S-box set or
    // key answers kCoreBadHandle.
    static Result<std::unique_ptr<CipherMode>> make(SboxRows sbox, uint32_t direction,
                                                    std::span<const uint8_t> key);
    ~Gost28147Ecb() override;
    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override;

private:
    Gost28147Ecb() = default;

    uint32_t roundKeys_[32] = {};  // encryption or decryption order by direction
    icrypto::Gost28147Tables tables_{};
};

// The counter (gamma) mode. Replaces gost28147CntNew, gost28147CntInit,
// gost28147CntProcess and gost28147CntFree.
class Gost28147Counter final : public CipherMode {
public:
    // A missing S-box set, IV or key answers kCoreBadHandle.
    static Result<std::unique_ptr<CipherMode>> make(SboxRows sbox, std::span<const uint8_t> iv,
                                                    std::span<const uint8_t> key, bool meshing);
    ~Gost28147Counter() override;
    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override;

private:
    Gost28147Counter() = default;

    icrypto::CtrRecord stream_{};
};

// CFB (gamma with feedback). Replaces gost28147CfbNew, gost28147CfbInit,
// gost28147CfbProcess and gost28147CfbFree.
class Gost28147Cfb final : public CipherMode {
public:
    // Direction 0 encrypts, anything else decrypts; a missing S-box set, IV
    // or key answers kCoreBadHandle.
    static Result<std::unique_ptr<CipherMode>> make(SboxRows sbox, uint32_t direction,
                                                    std::span<const uint8_t> iv,
                                                    std::span<const uint8_t> key, bool meshing);
    ~Gost28147Cfb() override;
    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override;

private:
    Gost28147Cfb() = default;

    icrypto::CfbRecord stream_{};
};

// The 4-byte MAC. Replaces gost28147MacNew, gost28147MacInit,
// gost28147MacUpdate, gost28147MacFinal and gost28147MacFree. A message of
// whole blocks gets no padding block, the empty message gives zeros, and
// after final the next message starts (a meshed key stays).
class Gost28147Mac final : public MacContext {
public:
    // A missing S-box set or key answers kCoreBadHandle.
    static Result<std::unique_ptr<MacContext>> make(SboxRows sbox, std::span<const uint8_t> key,
                                                    bool meshing);
    ~Gost28147Mac() override;
    Status update(std::span<const uint8_t> data) override;
    Status final(std::span<uint8_t> mac) override;
    uint32_t length() const override { return icrypto::kGost28147MacSize; }

private:
    Gost28147Mac() = default;

    icrypto::MacRecord mac_{};
};

// wrapped: UKM (8) || ECB-encrypted key (32) || MAC of the key under the
// UKM (4).
Status gost28147KeyWrap(SboxRows sbox, const uint8_t* kek, const uint8_t* key, const uint8_t* ukm,
                        uint8_t* wrapped);
// kCoreUnwrapMacMismatch, with nothing written, when the MAC does not match.
Status gost28147KeyUnwrap(SboxRows sbox, const uint8_t* kek, const uint8_t* wrapped, uint8_t* key);

}  // namespace kamvo
