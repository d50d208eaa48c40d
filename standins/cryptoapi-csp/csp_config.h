#pragma once

// What the user configured of the CSP in $XDG_CONFIG_HOME/quolt/capi.json:
//
//   {"provider": "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider",
//    "version": "5.0", "defaultContainer": "alias", "windowContainers": ["alias"],
//    "readers": ["Reader 0"]}
//
// "provider" is the name the CSP answers for the GOST provider types 75, 80
// and 81 (and with it the RSA type 24 serves verification); without it every
// type is undefined, as on a machine without a CSP. A container listed under
// "windowContainers" is one whose opening would show a window: a silent open
// of it fails.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace capi_csp {

struct CspConfig {
    std::string providerName;
    // PP_VERSION: major in the second byte, minor in the first.
    uint32_t version = 0x0500;
    std::string defaultContainer;
    std::set<std::string> windowContainers;
    // ViPNet keeps its containers on a named key medium ("vipnetMedium":
    // {"code": "1250", "name": "rutoken-01"}); its native container names
    // carry both.
    std::string mediaCode = "3000";
    std::string mediumName = "software";
    // The smart-card readers the CSP offers ("readers"), in order.
    std::vector<std::string> readers;

    bool serves(uint32_t providerType) const;
    // The provider name's first word is "Infotecs": ViPNet CSP, which also
    // serves its own types 2, 77 and 78.
    bool isViPNet() const;
    // A container's name as the CSP lists it fully qualified.
    std::string qualifiedName(const std::string& plainName) const;
    // The folder set that keeps the type's containers: CryptoPro keeps one
    // for its three GOST types, whatever key each holds; other makers keep
    // a set per type.
    uint32_t storageOf(uint32_t providerType) const;
};

// Read afresh on every call: a missing or unreadable file configures nothing
// (one that exists but cannot be read, is no regular file, is too large or
// is no JSON is named in the error log).
CspConfig loadCspConfig();

}  // namespace capi_csp
