#pragma once

// CMS SignedData and its signers: the container of every CMS signature the
// library returns, co-signs or verifies.
//
// One format code travels with a container and is handed to each signer when
// it is written or read. It decides how the signer is identified in the file
// and whether the two halves of a GOST signature are exchanged there:
//   0  sid issuer is an empty Name, the signer's own serial; signature as stored
//   1  sid issuer from the signer's certificate (empty Name without one), the
//      signer's own serial; halves exchanged; the constructors collect the
//      signers' certificates
//   2  sid issuer and serial from the signer's certificate; halves exchanged
// Any other code makes writing fail with std::invalid_argument (PKCS-002004).

#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "pki/algorithm.h"
#include "pki/cms_errors.h"
#include "pki/der.h"
#include "pki/pkcs9_attributes.h"
#include "pki/x509.h"

namespace cmsformat {

inline constexpr int32_t kEmptyIssuer = 0;
inline constexpr int32_t kSignerIssuer = 1;
inline constexpr int32_t kCertificateIssuerAndSerial = 2;

}  // namespace cmsformat

class SignerInfo {
public:
    // Keeps the values. A serial that is empty or zero is replaced by the
    // certificate's serial when the certificate has one.
    SignerInfo(Bytes serial, Bytes signature, pkcs9::Attributes signedAttributes,
               Algorithm signatureAlgorithm, Algorithm digestAlgorithm, X509 certificate);
    // Algorithms and serial from the certificate: the signature algorithm is
    // the key's; the digest pairs with the key's algorithm, or for RSA keys
    // with the certificate's own signature algorithm.
    SignerInfo(const X509& certificate, Bytes signature, pkcs9::Attributes signedAttributes);
    // For stores that know a key by number. The digest is the given one only
    // for RSA signers that name one; else the one paired with the signature
    // algorithm. The serial is the number as an unsigned INTEGER when the
    // certificate is empty, else the certificate's.
    SignerInfo(uint64_t serialNumber, const Algorithm& signatureAlgorithm, const X509& certificate,
               Bytes signature, pkcs9::Attributes signedAttributes,
               const Algorithm& digestAlgorithm);
    // Reads one SignerInfo element. The certificate is the first of
    // certificates whose serial equals the signer's and whose issuer is the
    // one the signer names (compared as names, not as DER); when the signer
    // names no issuer, the first of that serial. For a signer
    // named by its subject key identifier, the first that carries that
    // identifier (its serial is then the signer's). Empty when none fits.
    // ParseCmsContainerError for a structure that is not a SignerInfo, an
    // empty signature or signed attributes without a message digest;
    // Asn1DecodingError, UnknownAlgorithm and the attribute errors as they come.
    SignerInfo(const Bytes& der, const der::ElementSet& certificates, int32_t format);

    Bytes encode(int32_t format) const;

    const Bytes& serial() const noexcept { return serial_; }
    // The subject key identifier that names the signer; empty for a signer
    // named by issuer and serial.
    const Bytes& subjectKeyIdentifier() const noexcept { return subjectKeyIdentifier_; }
    // True when the signer came named by its key identifier; it is written
    // so again (version 3).
    bool isNamedByKeyIdentifier() const noexcept { return !subjectKeyIdentifier_.empty(); }
    // The signature as the key store handed it over; with exchangeHalves set,
    // a GOST signature comes with its two halves swapped.
    Bytes signature(bool exchangeHalves = false) const;
    pkcs9::Attributes signedAttributes() const { return signedAttributes_; }
    Algorithm digestAlgorithm() const { return digestAlgorithm_; }
    Algorithm signatureAlgorithm() const { return signatureAlgorithm_; }
    X509 certificate() const { return certificate_; }
    // The content of the message-digest attribute; empty without one.
    Bytes messageDigest() const;

private:
    X509 certificateByKeyIdentifier(const der::ElementSet& certificates) const;
    X509 certificateByIssuerAndSerial(const der::ElementSet& certificates) const;

    Bytes serial_;
    // The issuer Name of the identifier as read; empty when written here or
    // named by key identifier.
    Bytes issuer_;
    Bytes subjectKeyIdentifier_;
    Bytes signature_;
    pkcs9::Attributes signedAttributes_;
    Algorithm digestAlgorithm_;
    Algorithm signatureAlgorithm_;
    X509 certificate_;
};

class SignedData {
public:
    // A detached container of the signers; with format 1 it also holds every
    // signer's certificate.
    SignedData(std::vector<SignerInfo> signers, int32_t format);
    SignedData(const X509& certificate, Bytes signature, pkcs9::Attributes signedAttributes,
               int32_t format);
    // One signer made from a serial number; format 0 for uMarv sessions,
    // else 1.
    SignedData(uint64_t serialNumber, const Algorithm& signatureAlgorithm, const X509& certificate,
               Bytes signature, pkcs9::Attributes signedAttributes, bool isUMarv,
               const Algorithm& digestAlgorithm);
    // Reads a ContentInfo holding SignedData, or a bare SignedData SEQUENCE.
    // ParseCmsContainerError, Asn1DecodingError and the signers' errors.
    SignedData(const Bytes& der, int32_t format);

    // The ContentInfo. Certificates are written only when asked for and held.
    Bytes encode(bool withCertificates) const;

    // Attaches the content as data.
    void setContent(const Bytes& content);
    // The attached content; empty when detached.
    Bytes content() const;
    // The encoded OBJECT IDENTIFIER of the content type.
    Bytes contentType() const;

    // Adds a co-signer with its certificate (even an empty one) and digest.
    void addSignerInfo(const SignerInfo& signer);

    std::vector<SignerInfo> signerInfos() const { return signerInfos_; }
    der::ElementSet certificates() const { return certificates_; }
    der::ElementSet digestAlgorithms() const { return digestAlgorithms_; }
    int32_t format() const noexcept { return format_; }

private:
    void readContainer(const der::ElementList& elements);

    der::ElementSet digestAlgorithms_;
    der::ElementList encapContentInfo_;
    der::ElementSet certificates_;
    std::vector<SignerInfo> signerInfos_;
    int32_t format_ = cmsformat::kSignerIssuer;
};
