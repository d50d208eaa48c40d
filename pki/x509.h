#pragma once

// The certificate value passed between stores, provider, CMS and
// verification. It keeps the DER and nothing parsed: every accessor decodes
// the part it needs again, so a certificate that cannot be parsed is still a
// value, and the failure shows at the first accessor that needs the bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "pki/algorithm.h"
#include "pki/asn1_time.h"
#include "pki/public_key.h"

class TbsCertificate;
namespace der {
struct ElementSpan;
}

class X509 {
public:
    // Version 2, identifier 00, no DER.
    X509();
    explicit X509(Bytes der);
    // The version is read from the DER; 2 when it cannot be read.
    X509(Bytes id, Bytes der);
    // Assembles a certificate from its template and the signature, already a
    // DER BIT STRING, signed over the template's encoding.
    X509(const TbsCertificate& tbs, const Bytes& signature, Bytes id = Bytes{0x00});
    // Assembles a certificate from the DER TBSCertificate, the signature
    // algorithm (written without parameters) and the signature BIT STRING as
    // given. Nothing is checked.
    X509(Bytes id, const Bytes& tbs, std::string_view signatureAlgorithmOid,
         const Bytes& signature);

    const Bytes& der() const noexcept { return der_; }
    Bytes id() const { return id_; }
    void setId(Bytes id) { id_ = std::move(id); }
    bool empty() const noexcept { return der_.empty(); }

    // Equal DER; identifiers and versions are not compared.
    friend bool operator==(const X509& left, const X509& right) { return left.der_ == right.der_; }

    // The elements of the TBS certificate (six or more). X509ParseError for a
    // certificate of fewer than two elements or a TBS of five or fewer.
    std::vector<Bytes> certInfo() const;
    // 0 for a TBS of six elements, the stated version for one of eight;
    // X509ParseError for any other count.
    uint8_t tbsVersion() const;
    // The version number as minimal big-endian bytes.
    Bytes version() const;

    // The serial INTEGER's content as stored; empty when it cannot be read.
    Bytes serial() const;
    // The issuer's signature algorithm; an empty Algorithm when it cannot be
    // read or is not registered.
    Algorithm algorithm() const;
    Bytes issuer() const;
    Bytes subject() const;
    // The common names; empty text when absent or unreadable.
    std::string issuerName() const;
    std::string subjectName() const;
    // notBefore and notAfter. The tag of each time is taken from the shape of
    // its text, not from the element: std::invalid_argument (ASN1-001002) for
    // a text that is neither form.
    std::pair<Asn1Time, Asn1Time> validityPeriod() const;
    // The encoded AlgorithmIdentifier and BIT STRING of the subject's key.
    std::vector<Bytes> keyInfo() const;
    // The algorithm of the subject's public key (not the issuer's signature).
    Algorithm signAlgorithm() const;
    // The GOST R 34.10 parameter set; empty for NULL parameters.
    std::string gost3410ParamsOid() const;
    std::string gost3410ParamsName() const;
    // The key as the certificate holds it; with mode 1 each half reversed.
    Bytes gostPublicKey(int32_t mode) const;
    RsaPublicKey rsaPublicKey() const;
    PublicKey publicKey(int32_t mode) const;
    // The signature bits without the unused-bits byte.
    Bytes signature() const;
    // The key identifier of the subjectKeyIdentifier extension; empty when
    // the certificate has none or it cannot be read.
    Bytes subjectKeyIdentifier() const;

private:
    // The TBS certificate's elements, read in place; X509ParseError as
    // certInfo.
    std::vector<der::ElementSpan> tbsSpans() const;
    // The TBS element at position (after the version element when there is one).
    Bytes tbsElement(size_t position) const;

    uint8_t version_ = 2;
    Bytes id_{0x00};
    Bytes der_;
};

// The value of the first RDN whose first attribute (in DER order) has the
// type, as UTF-8 text; X509ParseError when no RDN has it.
std::string fieldValueByObjId(const std::vector<Bytes>& rdns, std::string_view oid);

// 00 then n: the identifier of the objects of key number n on a token.
Bytes toBigEndian16(uint8_t n);

// 0 for no bytes, the byte itself for one, else the big-endian value of the
// first eight.
uint64_t bytesToUint64(const Bytes& bytes);
