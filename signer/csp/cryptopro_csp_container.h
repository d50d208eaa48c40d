#pragma once

// CryptoPro CSP containers (store kind 2, crypto type "cryptopro"): opened by
// name through type 75 and filed under the CSP's unique name.

#include <string>

#include "signer/csp/capi_container.h"

class CryptoProContainer : public capi::Container {
public:
    // A new container object; CryptoProCSPLoadError unless CryptoPro serves
    // type 75.
    CryptoProContainer();
    // An existing container; the id empty asks the CSP for its default one.
    explicit CryptoProContainer(const std::string& containerId);

    // CryptoProCSPLoadError unless the type-75 CSP's name starts with the
    // word "Crypto-Pro".
    static void checkCsp();

    std::string cryptoType() override;
    int32_t keyStoreType() override;
    std::shared_ptr<DigestEngine> digestEngine() override;
    bool isParamSetSupported(const Algorithm& algorithm, const std::string& paramSetOid) override;
    uint32_t paramSetParameter() override;
    uint32_t aliasParameter() override;
};

// A new container's placeholder id: 16 random bytes as upper-case hex.
std::string newContainerPlaceholder();
