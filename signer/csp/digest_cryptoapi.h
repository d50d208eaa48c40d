#pragma once

// Hashing in a CSP: a verify context of the provider type that serves the
// digest, and a CryptoAPI hash on it.

#include <cstdint>
#include <memory>

#include "signer/keystore/digest_engine.h"

namespace capi {
class Provider;
class Hash;
}  // namespace capi

class DigestCryptoApi : public DigestEngine {
public:
    void init(const Algorithm& algorithm, std::string_view paramsOid) override;
    void update(const Bytes& data) override;
    Bytes doFinal(bool reverse) override;
    // 75 for the GOST R 34.10-2001 family, 80 for 2012-256 and SHA, 81 for
    // 2012-512; UnsupportedAlgorithm otherwise.
    virtual uint8_t providerType(const Algorithm& algorithm);

private:
    std::shared_ptr<capi::Provider> provider_;
    std::shared_ptr<capi::Hash> hash_;
};
