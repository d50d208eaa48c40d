#pragma once

// PKCS#10 certification requests: the template a key store fills and signs,
// and the request value parsed from (or assembled into) DER.

#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "pki/algorithm.h"
#include "pki/public_key.h"
#include "pki/request_extensions.h"
#include "pki/subject_dn.h"

struct Pkcs10RequestInfo {
    uint64_t version = 0;
    SubjectDN subject;
    PublicKeyInfo publicKeyInfo;
    RequestExtensions extensions;

    // DER CertificationRequestInfo: the bytes the key signs.
    Bytes encode() const;
};

class Pkcs10 {
public:
    // Parses a DER CertificationRequest. ParsePkcs10Error for a wrong number
    // of elements, UnknownAlgorithm for a signature algorithm outside the
    // registry, Asn1DecodingError for bytes that are not DER.
    explicit Pkcs10(const Bytes& der);
    // Assembles a signed request; ParsePkcs10Error when requestInfo is not a
    // CertificationRequestInfo of four elements.
    Pkcs10(const Algorithm& signatureAlgorithm, const Bytes& requestInfo, Bytes signature);

    // The CertificationRequestInfo re-encoded from its four elements, each in
    // minimal-length form.
    Bytes requestInfo() const;
    // DER CertificationRequest; the signature algorithm always carries NULL.
    Bytes encode() const;

    const std::vector<Bytes>& infoElements() const noexcept { return infoElements_; }
    const std::string& signatureAlgorithmOid() const noexcept { return signatureAlgorithmOid_; }
    const Bytes& signature() const noexcept { return signature_; }

    SubjectDN subject() const;
    // The strict SubjectPublicKeyInfo reader: exactly two elements, a GOST
    // key with its parameter SEQUENCE and OCTET STRING, or an RSA key;
    // UnknownPublicKeyType for any other key.
    PublicKeyInfo publicKeyInfo() const;
    RequestExtensions extensions() const;

private:
    std::vector<Bytes> infoElements_;
    std::string signatureAlgorithmOid_;
    Bytes signature_;
};

namespace pkcs10 {

// True when the bytes hold either begin marker of a PEM request.
bool isPem(const Bytes& text);

// The DER of a PEM request. The end marker is taken to close the text once
// line breaks are gone. std::invalid_argument with the X509-001002 text when
// no begin marker is found or the body has no room; the Base64 decoder's own
// error for a body that is not Base64.
Bytes pem_to_x509(const Bytes& text);

}  // namespace pkcs10
