#pragma once

// The certificate extensions a PKCS#10 request asks for: the record the web
// page fills, and its DER form inside the request's extension-request
// attribute.

#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"

struct Extension {
    std::string oid;
    Bytes value;  // the content of extnValue
    bool critical = false;

    friend bool operator==(const Extension&, const Extension&) = default;
};

struct RequestExtensions {
    uint32_t keyUsage = 0;  // mask of keyusage:: bits; 0 = no extension
    bool keyUsageCritical = false;
    std::vector<std::string> extendedKeyUsage;  // empty = no extension
    bool extendedKeyUsageCritical = false;
    std::vector<std::string> certificatePolicies;  // empty = no extension
    bool certificatePoliciesCritical = false;
    bool basicConstraints = false;
    bool basicConstraintsCA = false;
    bool basicConstraintsCritical = false;
    bool includeSubjSignTool = false;
    std::string subjSignTool;
    std::vector<Extension> customExtensions;

    friend bool operator==(const RequestExtensions&, const RequestExtensions&) = default;
};

namespace pkcs10 {

// The [0] attributes element of a CertificationRequestInfo: one
// extension-request attribute, written also when it requests nothing.
Bytes encodeAttributes(const RequestExtensions& extensions);

// The extensions requested by a [0] attributes element. An empty element
// requests nothing. ParsePkcs10Error or Asn1DecodingError for malformed ones.
RequestExtensions decodeAttributes(const Bytes& attributes);

}  // namespace pkcs10
