#pragma once

// The GOST 28147-89 operations of the module on keys it holds in the clear
// (session keys), computed with OpenSSL's GOST engine: the CFB cipher (with
// the key meshing the parameter set asks for) and the CryptoPro key wrap
// (KEK diversification by the UKM, the key encrypted block by block and its
// MAC with the UKM as starting value).

#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/shared_constants.h"

namespace vendor {

// The set a key without its own parameters uses (CryptoPro A).
inline constexpr const char* kDefaultGost28147Params = oid::kGost28147CryptoProAParamSet.data();

// std::runtime_error when the engine refuses (an unknown set, a key or IV
// of the wrong size).
Bytes gost28147Cfb(const std::string& paramSetOid, const Bytes& key, const Bytes& iv,
                   const Bytes& data, bool encrypt);

// 32 bytes of encrypted key, then the 4-byte MAC.
Bytes cryptoProKeyWrap(const std::string& paramSetOid, const Bytes& kek, const Bytes& ukm,
                       const Bytes& key);
// Nothing when the MAC does not match.
std::optional<Bytes> cryptoProKeyUnwrap(const std::string& paramSetOid, const Bytes& kek,
                                        const Bytes& ukm, const Bytes& wrapped);

}  // namespace vendor
