#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "pkcs11-module/core/gost28147_sbox_set.h"
#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/mac_context.h"
#include "pkcs11-module/core/service_handles.h"

// The MAC service: MACs bound to a block-cipher MAC (GOST
// 28147-89, Magma, Kuznyechik) or an HMAC, with a reference on their key
// and the per-key data limits of the block ciphers.
namespace kamvo {

// MAC types (the core's algorithm ids).
inline constexpr uint32_t kMacGost28147 = 1;
inline constexpr uint32_t kMacMagma = 2;
inline constexpr uint32_t kMacKuznyechik = 3;
inline constexpr uint32_t kMacHmacGost3411_94 = 4;
inline constexpr uint32_t kMacHmacGost3411_2012 = 5;
inline constexpr uint32_t kMacHmacMd2 = 13;
inline constexpr uint32_t kMacHmacSha512 = 19;

// One MAC of the service: unbound until init, then bound to a MAC and
// holding a reference on its key.
class Mac final : public ServiceObject {
public:
    // The parameter is the S-box set of types 1 and 4, the size code (38,
    // 39) of type 5, unused otherwise. A failed bind leaves the MAC unbound.
    Status init(uint32_t macType, uint32_t parameter, CryptoHandle keyHandle);
    // processed, when given, is lowered to what was taken when the key's
    // data limit cut the data; that call answers kCoreDataLimit, as every
    // later one.
    Status update(std::span<const uint8_t> data, size_t* processed);
    Status final(uint8_t* output, uint32_t* length);

private:
    void unbind();
    Status bind(uint32_t type, Result<std::unique_ptr<MacContext>> made, CryptoHandle keyHandle);
    // For an HMAC type whose parameter init has checked; sbox is null
    // unless the HMAC hashes with GOST R 34.11-94.
    Status bindHmac(uint32_t macType, uint32_t hmacId, CryptoHandle keyHandle, SboxRows sbox);

    uint32_t macType_ = 0;  // 0 while unbound
    std::unique_ptr<MacContext> mac_;
    KeyReference key_;  // the bound key; none while unbound
};

// A new unbound MAC, or null when memory runs out.
std::unique_ptr<Mac> makeMac();

}  // namespace kamvo
