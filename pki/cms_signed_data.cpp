#include "pki/cms_signed_data.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/byte_halves.h"
#include "common/message_catalog.h"
#include "common/shared_constants.h"
#include "pki/x509_name.h"

namespace {

constexpr uint64_t kCmsVersion = 1;
// Of a signer named by its subject key identifier, and of a container that
// holds one (RFC 5652, 5.1 and 5.3).
constexpr uint64_t kKeyIdentifierVersion = 3;

// Positions inside a SignerInfo SEQUENCE.
constexpr size_t kSidPosition = 1;
constexpr size_t kDigestAlgorithmPosition = 2;
constexpr size_t kSignedAttributesPosition = 3;
constexpr size_t kSignerWithoutAttributes = 5;
constexpr size_t kSignerWithAttributes = 6;
constexpr size_t kSidElements = 2;

// Positions inside a SignedData SEQUENCE.
constexpr size_t kDigestAlgorithmsPosition = 1;
constexpr size_t kEncapContentInfoPosition = 2;
constexpr size_t kCertificatesPosition = 3;
// The revocationInfoChoices field, [1] IMPLICIT.
constexpr uint8_t kCrlsTag = der::kContext1Constructed;
// Version, digest algorithms, content and signers: a container without
// certificates (as formats 0 and 2 write it) has no more.
constexpr size_t kMinimumSignedDataElements = 4;

// A GOST signature is two numbers side by side; the file holds them the
// other way round (utils::swapHalves). The first half is the shorter one when
// the length is odd, so that restoring undoes swapping for every length.
Bytes restoreHalves(Bytes signature) {
    const size_t firstHalf = signature.size() / 2;
    std::rotate(signature.begin(), signature.end() - static_cast<long>(firstHalf), signature.end());
    return signature;
}

bool exchangesHalves(int32_t format, const Algorithm& signatureAlgorithm) {
    return format != cmsformat::kEmptyIssuer && signatureAlgorithm.isGost();
}

void checkFormat(int32_t format) {
    if (format != cmsformat::kEmptyIssuer && format != cmsformat::kSignerIssuer &&
        format != cmsformat::kCertificateIssuerAndSerial) {
        throw std::invalid_argument(pkcsMessages.textString(cmserror::kUnknownSignatureFormat));
    }
}

Bytes emptyName() {
    return der::encodeSequence({});
}

Bytes withFirstByte(Bytes element, uint8_t tag) {
    if (!element.empty()) {
        element.front() = tag;
    }
    return element;
}

// The content types every signature writes, encoded once.
const Bytes& dataContentType() {
    static const Bytes encoded = der::encodeOid(oid::kCmsData);
    return encoded;
}

const Bytes& signedDataContentType() {
    static const Bytes encoded = der::encodeOid(oid::kCmsSignedData);
    return encoded;
}

// The elements inside a constructed value of any tag; an empty value is
// malformed.
der::ElementList elementsInside(const Bytes& element) {
    const Bytes value = Tlv(element).value();
    if (value.empty()) {
        throw Asn1DecodingError();
    }
    return der::splitElements(value);
}

// Writers may leave out an algorithm's parameters where others write NULL
// (RFC 5754, RFC 4490): the OID of an AlgorithmIdentifier that holds nothing
// else, nullopt for any other.
std::optional<Bytes> onlyOid(const Bytes& identifier) {
    if (identifier.empty() || identifier.front() != der::kSequence) {
        return std::nullopt;
    }
    der::ElementList parts = der::decodeSequence(identifier);
    return parts.size() == 1 ? std::optional<Bytes>(std::move(parts.front())) : std::nullopt;
}

Algorithm readDigestAlgorithm(const Bytes& identifier) {
    const std::optional<Bytes> oid = onlyOid(identifier);
    return findDigestAlgorithmByIdentifier(oid ? der::encodeSequence({*oid, der::encodeNull()})
                                               : identifier);
}

Algorithm readSignatureAlgorithm(const Bytes& identifier) {
    const std::optional<Bytes> oid = onlyOid(identifier);
    return findSignAlgorithmByIdentifier(oid ? *oid : identifier);
}

}  // namespace

SignerInfo::SignerInfo(Bytes serial, Bytes signature, pkcs9::Attributes signedAttributes,
                       Algorithm signatureAlgorithm, Algorithm digestAlgorithm, X509 certificate)
    : serial_(std::move(serial)),
      signature_(std::move(signature)),
      signedAttributes_(std::move(signedAttributes)),
      digestAlgorithm_(std::move(digestAlgorithm)),
      signatureAlgorithm_(std::move(signatureAlgorithm)),
      certificate_(std::move(certificate)) {
    if (serial_.empty() || der::toUint64(serial_) == 0) {
        Bytes certificateSerial = certificate_.serial();
        if (!certificateSerial.empty()) {
            serial_ = std::move(certificateSerial);
        }
    }
}

namespace {

Algorithm digestForCertificate(const X509& certificate, const Algorithm& keyAlgorithm) {
    return findDigestAlgorithmBySignAlgorithm(keyAlgorithm.isRsa() ? certificate.algorithm()
                                                                   : keyAlgorithm);
}

Algorithm digestForSigner(const Algorithm& signatureAlgorithm, const Algorithm& given) {
    if (signatureAlgorithm.isRsa() && !given.empty()) {
        return given;
    }
    return findDigestAlgorithmBySignAlgorithm(signatureAlgorithm);
}

}  // namespace

SignerInfo::SignerInfo(const X509& certificate, Bytes signature, pkcs9::Attributes signedAttributes)
    : SignerInfo(certificate.serial(), std::move(signature), std::move(signedAttributes),
                 certificate.signAlgorithm(),
                 digestForCertificate(certificate, certificate.signAlgorithm()), certificate) {}

SignerInfo::SignerInfo(uint64_t serialNumber, const Algorithm& signatureAlgorithm,
                       const X509& certificate, Bytes signature, pkcs9::Attributes signedAttributes,
                       const Algorithm& digestAlgorithm)
    : SignerInfo(
          certificate.empty() ? der::unsignedIntegerContent(serialNumber) : certificate.serial(),
          std::move(signature), std::move(signedAttributes), signatureAlgorithm,
          digestForSigner(signatureAlgorithm, digestAlgorithm), certificate) {}

SignerInfo::SignerInfo(const Bytes& der, const der::ElementSet& certificates, int32_t format) {
    const der::ElementList elements = der::decodeSequence(der);
    // The positions read below must all exist, whatever the input claims.
    if (elements.size() < kSignerWithoutAttributes) {
        throw ParseCmsContainerError(cmserror::kSignedDataStructure);
    }
    // A signer may be named by its certificate's issuer and serial or by the
    // subject key identifier ([0]) of its certificate: a receiver takes both.
    const Bytes& sidElement = elements[kSidPosition];
    if (sidElement.front() == der::kContext0Primitive) {
        subjectKeyIdentifier_ = Tlv(sidElement).value();
        if (subjectKeyIdentifier_.empty()) {
            throw ParseCmsContainerError(cmserror::kSignerIssuerAndSerial);
        }
    } else {
        const der::ElementList sid = der::decodeSequence(sidElement);
        if (sid.size() < kSidElements) {
            throw ParseCmsContainerError(cmserror::kSignerIssuerAndSerial);
        }
        issuer_ = sid[0];
        serial_ = der::decodeInteger(sid[1]);
    }
    digestAlgorithm_ = readDigestAlgorithm(elements[kDigestAlgorithmPosition]);

    // The signed attributes are known by their tag, so that unsigned
    // attributes after the signature do not shift the positions.
    size_t position = kSignedAttributesPosition;
    if (elements[position].front() == der::kContext0Constructed) {
        signedAttributes_ = pkcs9::Attributes(Tlv(elements[position]).value());
        if (signedAttributes_.items().count(std::string(oid::kMessageDigest)) == 0) {
            throw ParseCmsContainerError(cmserror::kNoMessageDigest);
        }
        ++position;
        if (elements.size() < kSignerWithAttributes) {
            throw ParseCmsContainerError(cmserror::kSignedDataStructure);
        }
    }
    signatureAlgorithm_ = readSignatureAlgorithm(elements[position]);
    signature_ = der::decodeOctetString(elements[position + 1]);
    if (signature_.empty()) {
        throw ParseCmsContainerError(cmserror::kEmptySignature);
    }
    if (exchangesHalves(format, signatureAlgorithm_)) {
        signature_ = restoreHalves(std::move(signature_));
    }
    certificate_ = subjectKeyIdentifier_.empty() ? certificateByIssuerAndSerial(certificates)
                                                 : certificateByKeyIdentifier(certificates);
    if (!subjectKeyIdentifier_.empty()) {
        serial_ = certificate_.serial();
    }
}

X509 SignerInfo::certificateByKeyIdentifier(const der::ElementSet& certificates) const {
    for (const Bytes& candidate : certificates) {
        X509 certificate(candidate);
        if (certificate.subjectKeyIdentifier() == subjectKeyIdentifier_) {
            return certificate;
        }
    }
    return X509();
}

X509 SignerInfo::certificateByIssuerAndSerial(const der::ElementSet& certificates) const {
    // A small PKI numbers from 1 under each issuer, so another issuer's
    // certificate of the same serial may be carried beside the signer's, or
    // in its place. Writers re-encode the issuer they copy, hence names
    // compared as names. Only an identifier that names no issuer (as format 0
    // writes it) leaves the serial alone to decide; one that names an issuer
    // whose certificate is not carried has none here, as OpenSSL finds none.
    const bool issuerNamed = !x509name::isEmptyName(issuer_);
    for (const Bytes& candidate : certificates) {
        X509 certificate(candidate);
        if (certificate.serial() == serial_ &&
            (!issuerNamed || x509name::sameName(certificate.issuer(), issuer_))) {
            return certificate;
        }
    }
    return X509();
}

Bytes SignerInfo::encode(int32_t format) const {
    checkFormat(format);
    Bytes issuer;
    Bytes serial = serial_;
    switch (format) {
        case cmsformat::kEmptyIssuer:
            issuer = emptyName();
            break;
        case cmsformat::kSignerIssuer:
            // A signer read without its certificate keeps the issuer it named:
            // writing it empty would let the serial alone match another
            // issuer's certificate when the container is read again.
            if (!certificate_.empty()) {
                issuer = certificate_.issuer();
            } else {
                issuer = issuer_.empty() ? emptyName() : issuer_;
            }
            break;
        default:
            issuer = certificate_.issuer();
            serial = certificate_.serial();
            break;
    }
    // A signer keeps the form it came in: its certificate may not be at hand.
    const bool byKeyIdentifier = isNamedByKeyIdentifier();
    der::ElementList elements{
        der::encodeInteger(byKeyIdentifier ? kKeyIdentifierVersion : kCmsVersion),
        byKeyIdentifier ? Tlv(der::kContext0Primitive, subjectKeyIdentifier_).encode()
                        : der::encodeSequence({issuer, der::encodeInteger(serial)}),
        digestAlgorithm_.encode(false)};
    if (!signedAttributes_.empty()) {
        elements.push_back(withFirstByte(signedAttributes_.encode(), der::kContext0Constructed));
    }
    elements.push_back(findKeyAlgorithmBySignAlgorithm(signatureAlgorithm_).encode(false));
    elements.push_back(
        der::encodeOctetString(signature(exchangesHalves(format, signatureAlgorithm_))));
    return der::encodeSequence(elements);
}

Bytes SignerInfo::signature(bool exchange) const {
    if (exchange && signatureAlgorithm_.isGost()) {
        return utils::swapHalves(signature_);
    }
    return signature_;
}

Bytes SignerInfo::messageDigest() const {
    const pkcs9::Attributes::Map items = signedAttributes_.items();
    if (items.find(oid::kMessageDigest) == items.end()) {
        return {};
    }
    return der::decodeOctetString(signedAttributes_.value(oid::kMessageDigest));
}

SignedData::SignedData(std::vector<SignerInfo> signers, int32_t format)
    : encapContentInfo_{dataContentType()}, signerInfos_(std::move(signers)), format_(format) {
    for (const SignerInfo& signer : signerInfos_) {
        digestAlgorithms_.insert(signer.digestAlgorithm().encode(false));
        if (format_ == cmsformat::kSignerIssuer && !signer.certificate().empty()) {
            certificates_.insert(signer.certificate().der());
        }
    }
}

SignedData::SignedData(const X509& certificate, Bytes signature, pkcs9::Attributes signedAttributes,
                       int32_t format)
    : SignedData(std::vector<SignerInfo>{SignerInfo(certificate, std::move(signature),
                                                    std::move(signedAttributes))},
                 format) {}

SignedData::SignedData(uint64_t serialNumber, const Algorithm& signatureAlgorithm,
                       const X509& certificate, Bytes signature, pkcs9::Attributes signedAttributes,
                       bool isUMarv, const Algorithm& digestAlgorithm)
    : SignedData(std::vector<SignerInfo>{SignerInfo(serialNumber, signatureAlgorithm, certificate,
                                                    std::move(signature),
                                                    std::move(signedAttributes), digestAlgorithm)},
                 isUMarv ? cmsformat::kEmptyIssuer : cmsformat::kSignerIssuer) {}

SignedData::SignedData(const Bytes& der, int32_t format) : format_(format) {
    const der::ElementList outer = der::decodeSequence(der);
    if (outer.size() >= 2 && outer[0] == signedDataContentType()) {
        readContainer(der::decodeSequence(Tlv(outer[1]).value()));
    } else {
        readContainer(outer);
    }
}

void SignedData::readContainer(const der::ElementList& elements) {
    if (elements.size() < kMinimumSignedDataElements) {
        throw ParseCmsContainerError(cmserror::kSignedDataStructure);
    }
    digestAlgorithms_ = der::decodeSet(elements[kDigestAlgorithmsPosition]);
    encapContentInfo_ = elementsInside(elements[kEncapContentInfoPosition]);

    size_t signersPosition = kCertificatesPosition;
    if (elements[kCertificatesPosition].front() == der::kContext0Constructed) {
        for (Bytes& certificate :
             der::splitElements(Tlv(elements[kCertificatesPosition]).value())) {
            certificates_.insert(std::move(certificate));
        }
        ++signersPosition;
    }
    // Revocation lists ([1]) come between the certificates and the signers;
    // reading them is the verifier's business, not the container's.
    if (signersPosition < elements.size() && elements[signersPosition].front() == kCrlsTag) {
        ++signersPosition;
    }
    if (signersPosition >= elements.size()) {
        throw ParseCmsContainerError(cmserror::kSignedDataStructure);
    }
    for (const Bytes& signer : der::decodeSet(elements[signersPosition])) {
        signerInfos_.emplace_back(signer, certificates_, format_);
    }
}

Bytes SignedData::encode(bool withCertificates) const {
    const bool anyByKeyIdentifier =
        std::any_of(signerInfos_.begin(), signerInfos_.end(),
                    [](const SignerInfo& signer) { return signer.isNamedByKeyIdentifier(); });
    der::ElementList elements{
        der::encodeInteger(anyByKeyIdentifier ? kKeyIdentifierVersion : kCmsVersion),
        der::encodeSet(digestAlgorithms_), der::encodeSequence(encapContentInfo_)};
    if (withCertificates && !certificates_.empty()) {
        elements.push_back(withFirstByte(der::encodeSet(certificates_), der::kContext0Constructed));
    }
    der::ElementSet signers;
    for (const SignerInfo& signer : signerInfos_) {
        signers.insert(signer.encode(format_));
    }
    elements.push_back(der::encodeSet(signers));
    return der::encodeSequence(
        {signedDataContentType(),
         Tlv(der::kContext0Constructed, der::encodeSequence(elements)).encode()});
}

void SignedData::setContent(const Bytes& content) {
    encapContentInfo_ = {dataContentType(),
                         Tlv(der::kContext0Constructed, der::encodeOctetString(content)).encode()};
}

Bytes SignedData::content() const {
    if (encapContentInfo_.size() != 2) {
        return {};
    }
    return der::decodeOctetString(Tlv(encapContentInfo_[1]).value());
}

Bytes SignedData::contentType() const {
    // Never empty: made with the data type, or read from a non-empty value.
    return encapContentInfo_.front();
}

void SignedData::addSignerInfo(const SignerInfo& signer) {
    signerInfos_.push_back(signer);
    certificates_.insert(signer.certificate().der());
    digestAlgorithms_.insert(signer.digestAlgorithm().encode(false));
}
