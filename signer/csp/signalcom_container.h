#pragma once

// Signal-COM CSP containers (store kind 4, crypto type "signalcom"): opened
// through whichever of the types 81, 80 and 75 knows the container, and kept
// with that type.

#include <string>

#include "signer/csp/capi_container.h"

class SignalComContainer : public capi::Container {
public:
    SignalComContainer();
    explicit SignalComContainer(const std::string& containerId);

    // SignalComCSPLoadError unless the type-75 CSP's name starts with the
    // word "Signal-COM".
    static void checkCsp();

    std::string cryptoType() override;
    int32_t keyStoreType() override;
    std::shared_ptr<DigestEngine> digestEngine() override;
    // Only CryptoPro-A for the 2001 and 2012-256 keys and tc26-512-A for the
    // 2012-512 keys.
    bool isParamSetSupported(const Algorithm& algorithm, const std::string& paramSetOid) override;
    uint32_t paramSetParameter() override;
    uint32_t aliasParameter() override;
};
