#pragma once

// ViPNet CSP containers (store kind 8, crypto type "vipnet"), served by the
// CSP's own provider types 2, 77 and 78. ViPNet names a container on a key
// medium by the medium's numeric code; the page sees the medium's readable
// token name instead, and the two forms are translated through a fixed table.

#include <string>
#include <vector>

#include "signer/csp/capi_container.h"

class ViPNetContainer : public capi::Container {
public:
    // A new container object; ViPNetCSPLoadError unless ViPNet CSP is there.
    ViPNetContainer();
    // An existing container by its page id.
    explicit ViPNetContainer(const std::string& containerId);

    // ViPNetCSPLoadError unless the type-2 CSP's name starts with "Infotecs".
    static void checkCsp();
    // The page ids of the CSP's containers, in its order; the listing ends at
    // the first failure, a malformed name included.
    static std::vector<std::string> containerNames();
    // "1|2\5|<code>\17|<medium>\8|<container>" → "\\!\<token>\<medium>\<container>";
    // other names unchanged. std::out_of_range for too few parts or an
    // unknown media code.
    static std::string displayName(const std::string& nativeName);
    // The reverse; UnknownDevice for a token name outside the table.
    static std::string nativeName(const std::string& id);

    std::string cryptoType() override;
    int32_t keyStoreType() override;
    std::shared_ptr<DigestEngine> digestEngine() override;
    uint8_t providerTypeFor(const Algorithm& algorithm) override;
    bool isParamSetSupported(const Algorithm& algorithm, const std::string& paramSetOid) override;
    uint32_t paramSetParameter() override;
    uint32_t aliasParameter() override;
};
