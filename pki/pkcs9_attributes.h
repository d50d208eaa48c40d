#pragma once

// The signed attributes of a CMS signer: a map from attribute type OID to the
// set of its encoded values. The written form is exactly the bytes a signer
// signs, so values and attributes are always kept and written in DER order.

#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "pki/algorithm.h"
#include "pki/der.h"
#include "pki/x509.h"

// An Attribute that is not a SEQUENCE of exactly a type and a value set
// (PKCS-000001, text looked up when what() is called).
class IncorrectPKCS9Attribute : public std::exception {
public:
    const char* what() const noexcept override;
};

// The signing-certificate-v2 identifier of one certificate (ESSCertIDv2):
// which certificate signed, by its hash, issuer and serial.
class EssCertIdV2 {
public:
    // No identifier: an empty hash, so no attribute is made from it.
    EssCertIdV2() = default;
    // Reads the first certificate of a SigningCertificateV2 attribute value;
    // further certificates and policies are ignored. A hash algorithm the
    // registry does not know reads as an empty one; std::out_of_range
    // "invalid vector subscript" for an identifier without its hash;
    // Asn1DecodingError for malformed DER, a left-out hash algorithm included.
    explicit EssCertIdV2(const Bytes& der);
    // The hash algorithm is the digest paired with the certificate's own
    // signature algorithm (UnsupportedAlgorithm when there is none); the
    // certificate is named by its issuer as one directoryName and its serial.
    EssCertIdV2(const X509& certificate, Bytes certHash);

    // SigningCertificateV2 with this one identifier and no policies; the hash
    // algorithm always written, without parameters.
    Bytes encode() const;

    Algorithm hashAlgorithm() const { return hashAlgorithm_; }
    const Bytes& certHash() const noexcept { return certHash_; }
    // The GeneralNames and the serial INTEGER, encoded; empty when absent.
    const der::ElementList& issuerSerial() const noexcept { return issuerSerial_; }

private:
    Algorithm hashAlgorithm_;
    Bytes certHash_;
    der::ElementList issuerSerial_;
};

namespace pkcs9 {

// A single-valued attribute has several values (PKCS-004001, naming the OID).
class SingleValuedException : public std::exception {
public:
    explicit SingleValuedException(std::string_view oid);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The attribute is absent (PKCS-004002, naming the OID).
class NoAttribute : public std::exception {
public:
    explicit NoAttribute(std::string_view oid);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class Attributes {
public:
    // Values of one attribute: complete DER elements, in DER order, no
    // duplicates.
    using Values = der::ElementSet;
    // Keyed by the dotted OID text in byte order.
    using Map = std::map<std::string, Values, std::less<>>;

    Attributes() = default;
    // Reads concatenated Attribute elements: the content octets of the SET, or
    // of the [0] of a SignerInfo; empty input is an empty set. A type that
    // occurs again replaces the earlier values. Throws IncorrectPKCS9Attribute
    // for an Attribute of other than two elements and Asn1DecodingError for
    // malformed DER, a type that is not an OID or values that are not a
    // non-empty SET.
    explicit Attributes(const Bytes& der);

    // SET OF Attribute (tag 31), the Attributes ordered by their encodings,
    // not by their OIDs; an empty set is 31 00.
    Bytes encode() const;

    Map items() const { return items_; }
    bool empty() const { return items_.empty(); }

    // The one value of the attribute. Throws NoAttribute when it is absent and
    // SingleValuedException when it holds more than one value.
    Bytes value(std::string_view oid) const;
    // Adds the value to the attribute, creating it when absent; an equal value
    // already there is kept once.
    void addValue(std::string_view oid, const Bytes& value);

private:
    Map items_;
};

// The signed attributes of one signature: the base set with content type
// (data) and message digest added, and, each only when the base does not hold
// one already, a signing time of now (when asked for), the signing
// certificate (when the identifier has a hash) and the content identifier
// (when not empty). Non-empty content references replace any of the base.
Attributes makeSignedAttributes(const Bytes& messageDigest, const Attributes& base,
                                bool addSigningTime, const EssCertIdV2& signingCertificate,
                                const Bytes& contentIdentifier,
                                const der::ElementSet& contentReferences);

}  // namespace pkcs9
