#pragma once

#include <cstddef>
#include <cstdint>

#include "pkcs11-module/core/status.h"
#include "pki/crypto/aes.h"
#include "pki/crypto/des3.h"

// AES and Triple DES in the core: ECB, CBC, CFB, OFB and CTR contexts, each
// a tagged record. Every context carries its register (chaining value,
// feedback block or counter) and its key-stream position from call to
// call, so a message may be processed in pieces.
namespace kamvo {

inline constexpr uint32_t kAesCbcTag = 0xD1D1D1D1;
inline constexpr uint32_t kAesCfbTag = 0xD2D2D2D2;
inline constexpr uint32_t kAesCtrTag = 0xD3D3D3D3;
inline constexpr uint32_t kAesEcbTag = 0xD4D4D4D4;
inline constexpr uint32_t kAesOfbTag = 0xD5D5D5D5;
inline constexpr uint32_t kDes3CbcTag = 0xC5C5C5C5;
inline constexpr uint32_t kDes3CfbTag = 0xC6C6C6C6;
inline constexpr uint32_t kDes3EcbTag = 0xC7C7C7C7;
inline constexpr uint32_t kDes3OfbTag = 0xC8C8C8C8;
inline constexpr uint32_t kDes3CtrTag = 0xC9C9C9C9;

// The AES CFB segment: the full block, or 8 bytes for CFB-64.
inline constexpr uint32_t kAesCfbFullBlock = 16;
inline constexpr uint32_t kAesCfb64 = 8;

template <typename Keys, size_t Block>
struct ClassicModeContext {
    uint32_t tag;
    uint8_t iv[Block];  // the running register
    uint32_t direction;
    uint32_t ready;
    uint8_t cfbDecrypt;
    uint32_t segment;  // CFB feedback size
    Keys keys;
    uint8_t gamma[Block];
    uint32_t position;
};

using AesContext = ClassicModeContext<icrypto::AesKeys, icrypto::kAesBlockSize>;
using Des3Context = ClassicModeContext<icrypto::Des3Keys, icrypto::kDes3BlockSize>;

// Init answers 0x80000002 for a foreign record, a missing key or IV or a
// direction other than 0 and 1; an AES key of another length than 16, 24
// or 32 bytes answers 0x80000009. Process answers 0x80000A04 for ECB and
// CBC lengths that are not whole blocks; 0 bytes succeed.
AesContext* aesEcbNew();
Status aesEcbInit(AesContext* context, const uint8_t* key, size_t keyLength, uint32_t direction);
Status aesEcbProcess(AesContext* context, const uint8_t* input, uint8_t* output, size_t length);
void aesEcbFree(AesContext* context);

AesContext* aesCbcNew();
Status aesCbcInit(AesContext* context, const uint8_t* iv, const uint8_t* key, size_t keyLength,
                  uint32_t direction);
Status aesCbcProcess(AesContext* context, const uint8_t* input, uint8_t* output, size_t length);
void aesCbcFree(AesContext* context);

// segment: 16 (full-block feedback) or 8 (CFB-64); anything else 0x80000006.
AesContext* aesCfbNew();
Status aesCfbInit(AesContext* context, const uint8_t* iv, const uint8_t* key, size_t keyLength,
                  uint32_t direction, uint32_t segment);
Status aesCfbProcess(AesContext* context, const uint8_t* input, uint8_t* output, size_t length);
void aesCfbFree(AesContext* context);

AesContext* aesOfbNew();
Status aesOfbInit(AesContext* context, const uint8_t* iv, const uint8_t* key, size_t keyLength);
Status aesOfbProcess(AesContext* context, const uint8_t* input, uint8_t* output, size_t length);
void aesOfbFree(AesContext* context);

AesContext* aesCtrNew();
Status aesCtrInit(AesContext* context, const uint8_t* iv, const uint8_t* key, size_t keyLength);
Status aesCtrProcess(AesContext* context, const uint8_t* input, uint8_t* output, size_t length);
void aesCtrFree(AesContext* context);

Des3Context* des3EcbNew();
Status des3EcbInit(Des3Context* context, const uint8_t* key, uint32_t direction);
Status des3EcbProcess(Des3Context* context, const uint8_t* input, uint8_t* output, size_t length);
void des3EcbFree(Des3Context* context);

Des3Context* des3CbcNew();
Status des3CbcInit(Des3Context* context, const uint8_t* iv, const uint8_t* key, uint32_t direction);
Status des3CbcProcess(Des3Context* context, const uint8_t* input, uint8_t* output, size_t length);
void des3CbcFree(Des3Context* context);

Des3Context* des3CfbNew();
Status des3CfbInit(Des3Context* context, const uint8_t* iv, const uint8_t* key, uint32_t direction);
Status des3CfbProcess(Des3Context* context, const uint8_t* input, uint8_t* output, size_t length);
void des3CfbFree(Des3Context* context);

Des3Context* des3OfbNew();
Status des3OfbInit(Des3Context* context, const uint8_t* iv, const uint8_t* key);
Status des3OfbProcess(Des3Context* context, const uint8_t* input, uint8_t* output, size_t length);
void des3OfbFree(Des3Context* context);

Des3Context* des3CtrNew();
Status des3CtrInit(Des3Context* context, const uint8_t* iv, const uint8_t* key);
Status des3CtrProcess(Des3Context* context, const uint8_t* input, uint8_t* output, size_t length);
void des3CtrFree(Des3Context* context);

}  // namespace kamvo
