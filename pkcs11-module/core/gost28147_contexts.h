#pragma once

#include <cstddef>
#include <cstdint>

#include "pkcs11-module/core/status.h"
#include "pki/crypto/gost28147.h"

// GOST 28147-89 in the core: ECB, counter, CFB and MAC contexts around the
// shared code of pki/crypto, and the key wrap of RFC 4357. S-box sets are
// passed as their eight rows; keys are 32 bytes, IVs 8.
namespace kamvo {

inline constexpr uint32_t kGost28147EcbTag = 0x22222222;
inline constexpr uint32_t kGost28147CntTag = 0x23232323;
inline constexpr uint32_t kGost28147CfbTag = 0x24242424;
inline constexpr uint32_t kGost28147MacTag = 0x25252525;

inline constexpr size_t kGost28147WrappedSize = 44;  // UKM, encrypted key, MAC

using SboxRows = const uint8_t (*)[16];

// The built-in set of index 1..8 (or the one a test put in its place,
// gost28147_sbox_set.h), or null.
SboxRows gost28147SboxSet(uint32_t index);
void gost28147ExpandSbox(SboxRows sbox, icrypto::Gost28147Tables& tables);

struct Gost28147EcbContext {
    uint32_t tag;
    uint32_t roundKeys[32];  // encryption or decryption order by direction
    icrypto::Gost28147Tables tables;
    uint32_t ready;
};

struct Gost28147CntContext {
    uint32_t tag;
    icrypto::CtrRecord stream;
    uint32_t ready;
};

struct Gost28147CfbContext {
    uint32_t tag;
    icrypto::CfbRecord stream;
    uint32_t ready;
};

struct Gost28147MacContext {
    uint32_t tag;
    icrypto::MacRecord mac;
    uint32_t ready;
};

Gost28147EcbContext* gost28147EcbNew();
// Direction 0 encrypts, anything else decrypts.
Status gost28147EcbInit(Gost28147EcbContext* context, SboxRows sbox, uint32_t direction,
                        const uint8_t* key);
Status gost28147EcbProcess(Gost28147EcbContext* context, const uint8_t* input, uint8_t* output,
                           size_t length);
void gost28147EcbFree(Gost28147EcbContext* context);

Gost28147CntContext* gost28147CntNew();
Status gost28147CntInit(Gost28147CntContext* context, SboxRows sbox, const uint8_t* iv,
                        const uint8_t* key, uint32_t meshing);
Status gost28147CntProcess(Gost28147CntContext* context, const uint8_t* input, uint8_t* output,
                           size_t length);
void gost28147CntFree(Gost28147CntContext* context);

Gost28147CfbContext* gost28147CfbNew();
Status gost28147CfbInit(Gost28147CfbContext* context, SboxRows sbox, uint32_t direction,
                        const uint8_t* iv, const uint8_t* key, uint32_t meshing);
Status gost28147CfbProcess(Gost28147CfbContext* context, const uint8_t* input, uint8_t* output,
                           size_t length);
void gost28147CfbFree(Gost28147CfbContext* context);

Gost28147MacContext* gost28147MacNew();
Status gost28147MacInit(Gost28147MacContext* context, SboxRows sbox, const uint8_t* key,
                        uint32_t meshing);
Status gost28147MacUpdate(Gost28147MacContext* context, const uint8_t* data, size_t length);
Status gost28147MacFinal(Gost28147MacContext* context, uint8_t* mac);
void gost28147MacFree(Gost28147MacContext* context);

// wrapped: UKM (8) || ECB-encrypted key (32) || MAC of the key under the
// UKM (4).
Status gost28147KeyWrap(SboxRows sbox, const uint8_t* kek, const uint8_t* key, const uint8_t* ukm,
                        uint8_t* wrapped);
// 0x80000012, with nothing written, when the MAC does not match.
Status gost28147KeyUnwrap(SboxRows sbox, const uint8_t* kek, const uint8_t* wrapped, uint8_t* key);

}  // namespace kamvo
