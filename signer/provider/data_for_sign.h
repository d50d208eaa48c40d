#pragma once

// One item the page asks to have signed, as the command layer reads it from
// the request: the data or its digest, what goes into the CMS, an existing
// CMS to co-sign and the signed attributes wanted.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/algorithm_entries.h"
#include "common/bytes.h"
#include "pki/algorithm.h"

// An attribute the page sends: the value text is encoded by the ASN.1
// universal tag number.
struct SignedAttributeEntry {
    std::string oid;
    int32_t tag = 0;
    std::string value;
};

struct SignedAttributeWishes {
    std::vector<SignedAttributeEntry> attributes;
    bool addSigningTime = false;
    bool addSigningCertificateV2 = false;
    bool addContentIdentifier = false;
    // CMS signatures whose signers the new signature refers to.
    std::vector<Bytes> cmsReferences;
};

// The digest of an item's data, computed by the caller as the data arrived.
struct KnownDigest {
    std::string algorithmOid;
    std::string paramsOid;
    // Least significant byte first, as CMS carries it.
    Bytes value;
};

struct DataForSign {
    // The data, or its digest when computeDigest is false.
    Bytes data;
    bool attached = false;
    bool computeDigest = true;
    bool addUserCertificate = false;
    // An existing CMS SignedData to add the signature to; empty for a new one.
    Bytes cmsSign;
    SignedAttributeWishes signedAttributes;
    // Used in place of the key's digest when that is a SHA digest (RSA keys).
    Algorithm rsaHashAlgorithm;
    // Taken in place of hashing data when it is the digest the key needs.
    std::optional<KnownDigest> knownDigest;

    // The hash of an RSA signature: the one asked for, else SHA-256, however
    // the key was chosen.
    Algorithm rsaHash() const {
        return rsaHashAlgorithm.empty() ? Algorithm(algorithms::kSha256) : rsaHashAlgorithm;
    }
};
