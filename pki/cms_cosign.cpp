/*
 * Splices a new signer into an encoded CMS without re-encoding what is already there. addSigner
 * first has readToCosign parse the whole container, then carriedParts locates its pieces as views
 * that point into the caller's buffer, so that buffer must stay alive and unchanged until the
 * result is built. Only the digest algorithms, certificates and signer infos may be rebuilt,
 * through withAdded; the rest is copied as raw bytes under freshly computed headers.
 */
#include "pki/cms_cosign.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "common/shared_constants.h"
#include "pki/ber.h"

namespace cms {
namespace {

constexpr uint8_t kCertificatesTag = der::kContext0Constructed;
constexpr uint8_t kCrlsTag = der::kContext1Constructed;

// The parts of a SignedData as they lie in its encoding.
struct CarriedParts {
    ber::Element version;
    ber::Element digestAlgorithms;
    ber::Element encapContentInfo;
    std::optional<ber::Element> certificates;
    std::optional<ber::Element> crls;
    ber::Element signerInfos;
};

// The sizes are compared first, because std::equal is given no end for the element and would
// otherwise read past it.
bool sameBytes(const ber::Element& element, const Bytes& bytes) {
    return element.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), element.at);
}

// Splits the container that readToCosign has read, so that every position
// named here exists.
CarriedParts carriedParts(const Bytes& cms) {
    ber::Element signedData = ber::readElement(cms.data(), cms.size());
    const std::vector<ber::Element> outer = ber::elementsOf(signedData);
    // A ContentInfo starts with the signedData OID, so the SignedData is the first element inside
    // its second one. A bare SignedData starts with its version INTEGER, never matches, and is
    // used as it is.
    if (outer.size() >= 2 && sameBytes(outer[0], der::encodeOid(oid::kCmsSignedData))) {
        signedData = ber::elementsOf(outer[1]).at(0);
    }
    const std::vector<ber::Element> parts = ber::elementsOf(signedData);
    CarriedParts carried{parts.at(0), parts.at(1), parts.at(2), {}, {}, {}};
    // Steps over the optional parts, which come in a fixed order: signerInfos is at 3 with
    // neither, at 4 with one of them and at 5 with both.
    size_t position = 3;
    if (parts.at(position).tag == kCertificatesTag) {
        carried.certificates = parts[position++];
    }
    if (parts.at(position).tag == kCrlsTag) {
        carried.crls = parts[position++];
    }
    carried.signerInfos = parts.at(position);
    return carried;
}

// Whether the AlgorithmIdentifier names the algorithm of the OBJECT
// IDENTIFIER oid; an identifier that cannot be read names none, and stays
// as it came.
bool namesAlgorithm(const Bytes& identifier, const Bytes& oid) {
    try {
        // Only the OID is compared, so identifiers that differ in their parameters, such as NULL
        // against none, count as the same algorithm.
        const der::ElementList parts = der::decodeSequence(ber::definiteForm(identifier));
        return !parts.empty() && parts.front() == oid;
    } catch (const Asn1DecodingError&) {
        return false;
    }
}

// The constructed element with extra after its content, or as it came when
// there is nothing to add; none when it was absent and nothing is added.
std::optional<Bytes> withAdded(uint8_t tag, const std::optional<ber::Element>& element,
                               const std::optional<Bytes>& extra) {
    // Without an addition even the old header is kept, indefinite length included.
    if (!extra) {
        return element ? std::optional<Bytes>(element->bytes()) : std::nullopt;
    }
    const size_t carried = element ? element->contentSize : 0;
    // The new header covers both contents: 100 bytes carried and 30 added give a length of 130, so
    // a 3-byte header and 133 bytes in all.
    Bytes out = der::encodeHeader(tag, carried + extra->size());
    out.reserve(out.size() + carried + extra->size());
    if (element) {
        out.insert(out.end(), element->content(), element->content() + carried);
    }
    // The addition goes last and nothing is sorted, which keeps the earlier elements in their
    // order.
    out.insert(out.end(), extra->begin(), extra->end());
    return out;
}

bool carries(const ber::Element& set, const Bytes& encoding) {
    const std::vector<ber::Element> elements = ber::elementsOf(set);
    return std::any_of(elements.begin(), elements.end(),
                       [&](const ber::Element& element) { return sameBytes(element, encoding); });
}

}  // namespace

SignedData readToCosign(const Bytes& cms, int32_t format) {
    return SignedData(ber::definiteForm(cms), format);
}

Bytes addSigner(const Bytes& cms, const SignerInfo& signer, int32_t format, bool withCertificate) {
    // Called for its exceptions alone; carriedParts relies on the structure having been accepted
    // here.
    readToCosign(cms, format);
    const CarriedParts carried = carriedParts(cms);

    const Bytes digest = signer.digestAlgorithm().encode(false);
    const Bytes digestOid = der::decodeSequence(digest).at(0);
    const std::vector<ber::Element> digests = ber::elementsOf(carried.digestAlgorithms);
    const bool digestNamed =
        std::any_of(digests.begin(), digests.end(), [&](const ber::Element& identifier) {
            return namesAlgorithm(identifier.bytes(), digestOid);
        });

    std::optional<Bytes> certificate;
    const X509 signerCertificate = signer.certificate();
    if (withCertificate && !signerCertificate.empty() &&
        !(carried.certificates && carries(*carried.certificates, signerCertificate.der()))) {
        certificate = signerCertificate.der();
    }

    std::optional<Bytes> encoded = signer.encode(format);
    // A signer already present leaves signerInfos untouched, yet its digest algorithm and
    // certificate are still added above when they are lacking.
    if (carries(carried.signerInfos, *encoded)) {
        encoded.reset();
    }

    // What is written again; every other part is copied once, from where it
    // lies, straight into the result.
    const Bytes digestAlgorithms =
        *withAdded(der::kSet, carried.digestAlgorithms,
                   digestNamed ? std::nullopt : std::optional<Bytes>(digest));
    const Bytes certificates =
        withAdded(kCertificatesTag, carried.certificates, certificate).value_or(Bytes());
    const Bytes signerInfos = *withAdded(der::kSet, carried.signerInfos, encoded);
    // The spans own nothing, so the rebuilt parts are kept in named locals that outlive them.
    const auto piece = [](const Bytes& bytes) { return std::span<const uint8_t>(bytes); };
    const auto lying = [](const ber::Element& element) {
        return std::span<const uint8_t>(element.at, element.size());
    };
    const std::span<const uint8_t> parts[] = {
        lying(carried.version),
        piece(digestAlgorithms),
        lying(carried.encapContentInfo),
        piece(certificates),
        carried.crls ? lying(*carried.crls) : std::span<const uint8_t>(),
        piece(signerInfos)};
    // Lengths are computed from the inside out. With parts of 1000 bytes the SEQUENCE header takes
    // 4, the [0] header over 1004 takes 4 and the OID 11, so inner is 1019.
    size_t size = 0;
    for (const auto& part : parts) {
        size += part.size();
    }
    const Bytes sequenceHeader = der::encodeHeader(der::kSequence, size);
    const Bytes wrapperHeader =
        der::encodeHeader(der::kContext0Constructed, sequenceHeader.size() + size);
    // The OID is written in every case, so a bare SignedData comes out wrapped in a ContentInfo.
    const Bytes contentType = der::encodeOid(oid::kCmsSignedData);
    const size_t inner = contentType.size() + wrapperHeader.size() + sequenceHeader.size() + size;
    Bytes out = der::encodeHeader(der::kSequence, inner);
    out.reserve(out.size() + inner);
    for (const Bytes* header : {&contentType, &wrapperHeader, &sequenceHeader}) {
        out.insert(out.end(), header->begin(), header->end());
    }
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

}  // namespace cms
