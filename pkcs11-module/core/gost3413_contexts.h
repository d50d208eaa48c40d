#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pkcs11-module/core/status.h"
#include "pki/crypto/gost3413_modes.h"
#include "pki/crypto/kuznyechik.h"

// Kuznyechik and Magma in the core: one tagged context kind per mode of
// GOST R 34.13-2015 (ECB, CBC, CFB, OFB, CTR, MAC). Keys, IVs, data and
// MACs are byte strings as the standards print them. Every stream context
// carries its register, counter and gamma position from call to call.
namespace kamvo {

inline constexpr uint32_t kKuznyechikEcbTag = 0x81818181;
inline constexpr uint32_t kKuznyechikCbcTag = 0x82828282;
inline constexpr uint32_t kKuznyechikCfbTag = 0x83838383;
inline constexpr uint32_t kKuznyechikCtrTag = 0x84848484;
inline constexpr uint32_t kKuznyechikOfbTag = 0x85858585;
inline constexpr uint32_t kKuznyechikMacTag = 0x86868686;
inline constexpr uint32_t kMagmaEcbTag = 0x91919191;
inline constexpr uint32_t kMagmaCbcTag = 0x92929292;
inline constexpr uint32_t kMagmaCfbTag = 0x93939393;
inline constexpr uint32_t kMagmaCtrTag = 0x94949494;
inline constexpr uint32_t kMagmaOfbTag = 0x95959595;
inline constexpr uint32_t kMagmaMacTag = 0x96969696;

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

template <typename Cipher>
struct BlockModeContext {
    uint32_t tag;
    typename Cipher::Keys keys;      // decryption keys for ECB and CBC decryption
    std::unique_ptr<uint8_t[]> reg;  // the CBC, CFB and OFB register, m bytes
    uint32_t regLength;
    uint8_t counter[Cipher::kBlock];
    uint8_t gamma[Cipher::kBlock * Cipher::kBatch];
    uint32_t position;
    uint32_t direction;
    uint32_t ready;

    ~BlockModeContext();
};

template <typename Cipher>
struct BlockMacContext {
    uint32_t tag;
    typename Cipher::Keys keys;
    icrypto::gost3413::MacState<Cipher::kBlock> mac;
    uint32_t ready;
};

using KuznyechikContext = BlockModeContext<KuznyechikCipher>;
using MagmaContext = BlockModeContext<MagmaCipher>;
using KuznyechikMacContext = BlockMacContext<KuznyechikCipher>;
using MagmaMacContext = BlockMacContext<MagmaCipher>;

// Init answers 0x80000002 for a foreign record, a missing key or IV, a CBC
// or OFB IV length that is not a positive multiple of the block, or a CFB IV
// shorter than a block; 0x80000001 when the register cannot be allocated.
// Process answers 0x80000101 for partly overlapping buffers, 0x80000A04 for
// ECB and CBC lengths that are not whole blocks (0 too, except Magma ECB),
// and 0x80000002 for a stream mode given 0 bytes.
#define KAMVO_BLOCK_MODE_API(prefix, Context)                                          \
    Context* prefix##EcbNew();                                                         \
    Status prefix##EcbInit(Context* context, uint32_t direction, const uint8_t* key);  \
    Status prefix##EcbProcess(Context* context, const uint8_t* input, uint8_t* output, \
                              size_t length);                                          \
    void prefix##EcbFree(Context* context);                                            \
    Context* prefix##CbcNew();                                                         \
    Status prefix##CbcInit(Context* context, uint32_t direction, const uint8_t* iv,    \
                           size_t ivLength, const uint8_t* key);                       \
    Status prefix##CbcProcess(Context* context, const uint8_t* input, uint8_t* output, \
                              size_t length);                                          \
    void prefix##CbcFree(Context* context);                                            \
    Context* prefix##CfbNew();                                                         \
    Status prefix##CfbInit(Context* context, uint32_t direction, const uint8_t* iv,    \
                           size_t ivLength, const uint8_t* key);                       \
    Status prefix##CfbProcess(Context* context, const uint8_t* input, uint8_t* output, \
                              size_t length);                                          \
    void prefix##CfbFree(Context* context);                                            \
    Context* prefix##OfbNew();                                                         \
    Status prefix##OfbInit(Context* context, const uint8_t* iv, size_t ivLength,       \
                           const uint8_t* key);                                        \
    Status prefix##OfbProcess(Context* context, const uint8_t* input, uint8_t* output, \
                              size_t length);                                          \
    void prefix##OfbFree(Context* context);                                            \
    Context* prefix##CtrNew();                                                         \
    /* The IV is half a block; the counter starts as IV || 0. */                       \
    Status prefix##CtrInit(Context* context, const uint8_t* iv, const uint8_t* key);   \
    Status prefix##CtrProcess(Context* context, const uint8_t* input, uint8_t* output, \
                              size_t length);                                          \
    void prefix##CtrFree(Context* context);

KAMVO_BLOCK_MODE_API(kuznyechik, KuznyechikContext)
KAMVO_BLOCK_MODE_API(magma, MagmaContext)
#undef KAMVO_BLOCK_MODE_API

// The MAC: 8 bytes for Kuznyechik, 4 for Magma.
KuznyechikMacContext* kuznyechikMacNew();
Status kuznyechikMacInit(KuznyechikMacContext* context, const uint8_t* key);
Status kuznyechikMacUpdate(KuznyechikMacContext* context, const uint8_t* data, size_t length);
Status kuznyechikMacFinal(KuznyechikMacContext* context, uint8_t* mac);
void kuznyechikMacFree(KuznyechikMacContext* context);

MagmaMacContext* magmaMacNew();
Status magmaMacInit(MagmaMacContext* context, const uint8_t* key);
Status magmaMacUpdate(MagmaMacContext* context, const uint8_t* data, size_t length);
Status magmaMacFinal(MagmaMacContext* context, uint8_t* mac);
void magmaMacFree(MagmaMacContext* context);

}  // namespace kamvo
