#pragma once

// The CSP's own certificate stores of the current user, "MY" and "ROOT":
// folders under $XDG_DATA_HOME/quolt/capi/stores/, one DER file a
// certificate named by its SHA-1 thumbprint ("<hex>.der"), the key-provider
// property beside it ("<hex>.key", JSON). They are this CSP's stores, never
// the system's trust anchors.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace capi_csp {

// Where the private key of a certificate lives.
struct KeyProviderInfo {
    std::string container;  // UTF-8
    uint32_t providerType = 0;
    uint32_t keySpec = 0;
};

struct StoredCertificate {
    Bytes der;
    std::optional<KeyProviderInfo> keyProvider;
};

class CertStoreFolder {
public:
    // Nothing for a name other than "MY" and "ROOT" (compared without case).
    static std::optional<CertStoreFolder> open(const std::string& name);

    bool contains(const Bytes& der) const;
    // False when the certificate is there already (it is left as it was).
    bool addNew(const StoredCertificate& certificate);
    // In thumbprint order.
    std::vector<StoredCertificate> certificates() const;

private:
    explicit CertStoreFolder(std::string folder);
    std::string pathOf(const Bytes& der, const char* extension) const;

    std::string folder_;
};

}  // namespace capi_csp
