#include "pki/x509.h"

#include <algorithm>

#include "common/runtime_errors.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "pki/certificate_assembly.h"
#include "pki/der.h"
#include "pki/gost_params.h"
#include "pki/x509_errors.h"

namespace {

constexpr size_t kMinimumCertificateElements = 2;
constexpr size_t kMinimumTbsElements = 6;
constexpr size_t kTbsWithVersionAndExtensions = 8;
constexpr size_t kSerialPosition = 0;
constexpr size_t kSignaturePosition = 1;
constexpr size_t kIssuerPosition = 2;
constexpr size_t kValidityPosition = 3;
constexpr size_t kSubjectPosition = 4;
constexpr size_t kPublicKeyInfoPosition = 5;

const Bytes& elementAt(const std::vector<Bytes>& elements, size_t index) {
    if (index >= elements.size()) {
        rt::throwInvalidVectorSubscript();
    }
    return elements[index];
}

template <typename Result, typename Read>
Result orEmpty(Read read) {
    try {
        return read();
    } catch (...) {
        return Result{};
    }
}

}  // namespace

X509::X509() = default;

X509::X509(Bytes der) : X509(Bytes{0x00}, std::move(der)) {}

X509::X509(Bytes id, Bytes der) : id_(std::move(id)), der_(std::move(der)) {
    try {
        version_ = tbsVersion();
    } catch (...) {
        // Kept as a value anyway; the accessors report what is wrong.
        version_ = 2;
    }
}

X509::X509(const TbsCertificate& tbs, const Bytes& signature, Bytes id)
    : X509(std::move(id), tbs.encode(), tbs.signatureAlgorithm().oid(), signature) {}

X509::X509(Bytes id, const Bytes& tbs, std::string_view signatureAlgorithmOid,
           const Bytes& signature)
    : X509(std::move(id),
           der::encodeSequence(
               {tbs, der::encodeSequence({der::encodeOid(signatureAlgorithmOid)}), signature})) {}

// The TBS certificate's elements as spans into the DER: a signature reads
// several fields per call, and copying the whole certificate for each cost
// more than the fields.
std::vector<der::ElementSpan> X509::tbsSpans() const {
    const std::vector<der::ElementSpan> certificate = der::sequenceSpans(der_.data(), der_.size());
    if (certificate.size() < kMinimumCertificateElements) {
        throw X509ParseError();
    }
    std::vector<der::ElementSpan> tbs =
        der::sequenceSpans(certificate.front().at, certificate.front().size());
    if (tbs.size() < kMinimumTbsElements) {
        throw X509ParseError();
    }
    return tbs;
}

std::vector<Bytes> X509::certInfo() const {
    std::vector<Bytes> tbs;
    for (const der::ElementSpan& element : tbsSpans()) {
        tbs.push_back(der::copyElement(element));
    }
    return tbs;
}

uint8_t X509::tbsVersion() const {
    const std::vector<der::ElementSpan> tbs = tbsSpans();
    if (tbs.size() == kTbsWithVersionAndExtensions) {
        const Tlv explicitVersion(tbs.front().at, tbs.front().size());
        const Tlv number(explicitVersion.value());
        return static_cast<uint8_t>(der::toUint64(number.value()) & 0xFF);
    }
    if (tbs.size() == kMinimumTbsElements) {
        return 0;
    }
    throw X509ParseError();
}

Bytes X509::version() const {
    return der::uint64ToBytes(version_);
}

Bytes X509::tbsElement(size_t position) const {
    const size_t shift = version_ != 0 ? 1 : 0;
    const std::vector<der::ElementSpan> tbs = tbsSpans();
    if (position + shift >= tbs.size()) {
        rt::throwInvalidVectorSubscript();
    }
    return der::copyElement(tbs[position + shift]);
}

Bytes X509::serial() const {
    return orEmpty<Bytes>([&] { return der::decodeInteger(tbsElement(kSerialPosition)); });
}

Algorithm X509::algorithm() const {
    return orEmpty<Algorithm>([&] {
        const der::ElementList identifier = der::decodeSequence(tbsElement(kSignaturePosition));
        return findSignAlgorithmByIdentifier(identifier.front());
    });
}

Bytes X509::issuer() const {
    return tbsElement(kIssuerPosition);
}

Bytes X509::subject() const {
    return tbsElement(kSubjectPosition);
}

std::string X509::issuerName() const {
    return orEmpty<std::string>(
        [&] { return fieldValueByObjId(der::decodeSequence(issuer()), oid::kCommonName); });
}

std::string X509::subjectName() const {
    return orEmpty<std::string>(
        [&] { return fieldValueByObjId(der::decodeSequence(subject()), oid::kCommonName); });
}

std::pair<Asn1Time, Asn1Time> X509::validityPeriod() const {
    const der::ElementList validity = der::decodeSequence(tbsElement(kValidityPosition));
    const auto timeOf = [](const Bytes& element) {
        const Bytes text = Tlv(element).value();
        return Asn1Time(reinterpret_cast<const char*>(text.data()), text.size());
    };
    return {timeOf(validity.front()), timeOf(validity.back())};
}

std::vector<Bytes> X509::keyInfo() const {
    return der::decodeSequence(tbsElement(kPublicKeyInfoPosition));
}

Algorithm X509::signAlgorithm() const {
    const der::ElementList identifier = der::decodeSequence(keyInfo().front());
    return findSignAlgorithmByIdentifier(identifier.front());
}

std::string X509::gost3410ParamsOid() const {
    const der::ElementList identifier = der::decodeSequence(keyInfo().front());
    const Bytes& parameters = identifier.back();
    switch (Tlv(parameters).tag()) {
        case der::kSequence:
            return der::decodeOid(der::decodeSequence(parameters).front());
        case der::kNull:
            return {};
        default:
            return der::decodeOid(parameters);
    }
}

std::string X509::gost3410ParamsName() const {
    return gost3410ParamsNameByOid(signAlgorithm(), gost3410ParamsOid());
}

Bytes X509::gostPublicKey(int32_t mode) const {
    const Bytes bits = der::decodeBitString(keyInfo().back());
    const Tlv element(bits);
    const Bytes key =
        element.tag() == der::kSequence ? der::decodeSequence(bits).front() : element.value();
    if (mode != 1) {
        return key;
    }
    return PublicKey(key).reverseGostKey().gostKey();
}

RsaPublicKey X509::rsaPublicKey() const {
    const der::ElementList numbers = der::decodeSequence(der::decodeBitString(keyInfo().back()));
    RsaPublicKey key;
    key.modulus = utils::trimLeadingZeros(der::decodeInteger(elementAt(numbers, 0)));
    key.exponent = der::toUint64(der::decodeInteger(elementAt(numbers, 1)));
    return key;
}

PublicKey X509::publicKey(int32_t mode) const {
    const Algorithm keyAlgorithm = signAlgorithm();
    if (keyAlgorithm.isGost()) {
        return PublicKey(gostPublicKey(mode));
    }
    if (keyAlgorithm.isRsa()) {
        return PublicKey(rsaPublicKey());
    }
    throw UnknownAlgorithm();
}

Bytes X509::signature() const {
    return der::decodeBitString(der::decodeSequence(der_).back());
}

Bytes X509::subjectKeyIdentifier() const {
    return orEmpty<Bytes>([&] {
        constexpr uint8_t kExtensionsTag = 0xA3;
        const Bytes identifierOid = der::encodeOid(oid::kSubjectKeyIdentifier);
        for (const der::ElementSpan& element : tbsSpans()) {
            if (element.tag != kExtensionsTag) {
                continue;
            }
            const Tlv extensions(element.at, element.size());
            for (const Bytes& extension : der::decodeSequence(extensions.value())) {
                const der::ElementList parts = der::decodeSequence(extension);
                if (parts.front() == identifierOid) {
                    return der::decodeOctetString(der::decodeOctetString(parts.back()));
                }
            }
        }
        return Bytes{};
    });
}

std::string fieldValueByObjId(const std::vector<Bytes>& rdns, std::string_view oid) {
    for (const Bytes& rdn : rdns) {
        const Bytes type = der::encodeOid(oid);
        // Of a multi-valued RDN only the attribute that sorts first is looked at.
        const der::ElementList attribute = der::decodeSequence(*der::decodeSet(rdn).begin());
        if (attribute.front() == type) {
            return der::decodeString(attribute.back());
        }
    }
    throw X509ParseError();
}

Bytes toBigEndian16(uint8_t n) {
    return Bytes{0x00, n};
}

uint64_t bytesToUint64(const Bytes& bytes) {
    if (bytes.empty()) {
        return 0;
    }
    if (bytes.size() == 1) {
        return bytes.front();
    }
    return der::toUint64(bytes);
}
