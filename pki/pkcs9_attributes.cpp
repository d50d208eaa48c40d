#include "pki/pkcs9_attributes.h"

#include <utility>

#include "common/message_catalog.h"
#include "common/runtime_errors.h"
#include "common/shared_constants.h"
#include "pki/asn1_time.h"
#include "pki/x509_errors.h"

const char* IncorrectPKCS9Attribute::what() const noexcept {
    try {
        return pkcsMessages.text("PKCS-000001");
    } catch (...) {
        return "PKCS-000001";
    }
}

namespace {

constexpr uint8_t kDirectoryName = 0xA4;
constexpr size_t kHashPosition = 1;
constexpr size_t kIssuerSerialPosition = 2;

}  // namespace

EssCertIdV2::EssCertIdV2(const Bytes& der) {
    const Bytes certs = der::decodeSequence(der).front();
    const Bytes identifier = der::decodeSequence(certs).front();
    const der::ElementList elements = der::decodeSequence(identifier);
    if (elements.size() <= kHashPosition) {
        rt::throwInvalidVectorSubscript();
    }
    const Bytes hashOid = der::decodeSequence(elements.front()).front();
    try {
        hashAlgorithm_ =
            findDigestAlgorithmByIdentifier(der::encodeSequence({hashOid, der::encodeNull()}));
    } catch (const UnknownAlgorithm&) {
        // Still an identifier: the hash can be compared, only not recomputed.
    }
    certHash_ = der::decodeOctetString(elements[kHashPosition]);
    if (elements.size() > kIssuerSerialPosition) {
        issuerSerial_ = der::decodeSequence(elements[kIssuerSerialPosition]);
    }
}

EssCertIdV2::EssCertIdV2(const X509& certificate, Bytes certHash)
    : hashAlgorithm_(findDigestAlgorithmBySignAlgorithm(certificate.algorithm())),
      certHash_(std::move(certHash)),
      issuerSerial_{der::encodeSequence({der::encodeTagged(kDirectoryName, certificate.issuer())}),
                    der::encodeInteger(certificate.serial())} {}

Bytes EssCertIdV2::encode() const {
    der::ElementList identifier{der::encodeSequence({der::encodeOid(hashAlgorithm_.oid())}),
                                der::encodeOctetString(certHash_)};
    // The issuer and serial are optional; an empty SEQUENCE in their place
    // could not be read again.
    if (!issuerSerial_.empty()) {
        identifier.push_back(der::encodeSequence(issuerSerial_));
    }
    return der::encodeSequence({der::encodeSequence({der::encodeSequence(identifier)})});
}

namespace pkcs9 {

SingleValuedException::SingleValuedException(std::string_view oid)
    : message_(pkcsMessages.formatText("PKCS-004001", std::string(oid))) {}

NoAttribute::NoAttribute(std::string_view oid)
    : message_(pkcsMessages.formatText("PKCS-004002", std::string(oid))) {}

Attributes::Attributes(const Bytes& der) {
    for (const Bytes& attribute : der::splitElements(der)) {
        const der::ElementList parts = der::decodeSequence(attribute);
        if (parts.size() != 2) {
            throw IncorrectPKCS9Attribute();
        }
        Values values = der::decodeSet(parts[1]);
        items_[der::decodeOid(parts[0])] = std::move(values);
    }
}

Bytes Attributes::encode() const {
    der::ElementSet attributes;
    for (const auto& [oid, values] : items_) {
        // Header, identifier and values written once each: this runs twice
        // for every signature.
        const Bytes identifier = der::encodeOid(oid);
        const Bytes valueSet = der::encodeSet(values);
        Bytes attribute = der::encodeHeader(der::kSequence, identifier.size() + valueSet.size());
        attribute.reserve(attribute.size() + identifier.size() + valueSet.size());
        attribute.insert(attribute.end(), identifier.begin(), identifier.end());
        attribute.insert(attribute.end(), valueSet.begin(), valueSet.end());
        attributes.insert(std::move(attribute));
    }
    return der::encodeSet(attributes);
}

Bytes Attributes::value(std::string_view oid) const {
    const auto found = items_.find(oid);
    if (found == items_.end() || found->second.empty()) {
        throw NoAttribute(oid);
    }
    if (found->second.size() > 1) {
        throw SingleValuedException(oid);
    }
    return *found->second.begin();
}

void Attributes::addValue(std::string_view oid, const Bytes& value) {
    auto found = items_.find(oid);
    if (found == items_.end()) {
        found = items_.emplace(std::string(oid), Values{}).first;
    }
    found->second.insert(value);
}

namespace {

bool holds(const Attributes& attributes, std::string_view oid) {
    const Attributes::Map items = attributes.items();
    return items.find(oid) != items.end();
}

}  // namespace

Attributes makeSignedAttributes(const Bytes& messageDigest, const Attributes& base,
                                bool addSigningTime, const EssCertIdV2& signingCertificate,
                                const Bytes& contentIdentifier,
                                const der::ElementSet& contentReferences) {
    Attributes attributes = base;
    attributes.addValue(oid::kContentType, der::encodeOid(oid::kCmsData));
    attributes.addValue(oid::kMessageDigest, der::encodeOctetString(messageDigest));
    if (addSigningTime && !holds(attributes, oid::kSigningTime)) {
        attributes.addValue(oid::kSigningTime, Asn1Time::now().encode());
    }
    if (!signingCertificate.certHash().empty() && !holds(attributes, oid::kSigningCertificateV2)) {
        attributes.addValue(oid::kSigningCertificateV2, signingCertificate.encode());
    }
    if (!contentIdentifier.empty() && !holds(attributes, oid::kContentIdentifier)) {
        attributes.addValue(oid::kContentIdentifier, der::encodeOctetString(contentIdentifier));
    }
    if (contentReferences.empty()) {
        return attributes;
    }
    Attributes replaced;
    for (const auto& [type, values] : attributes.items()) {
        if (type != oid::kContentReference) {
            for (const Bytes& value : values) {
                replaced.addValue(type, value);
            }
        }
    }
    for (const Bytes& reference : contentReferences) {
        replaced.addValue(oid::kContentReference, reference);
    }
    return replaced;
}

}  // namespace pkcs9
