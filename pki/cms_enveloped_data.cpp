/*
 * Converts between encoded CMS EnvelopedData and its value classes. Reading goes from the outer
 * constructor to one RecipientInfo per recipient, then to the content info and the unprotected
 * attributes; a recipient's algorithm OID decides which of two key transport layouts is parsed.
 * Writing is split into head, content and tail, so that a caller can append a large content
 * itself. The head already counts the tail in its lengths and version, so a content MAC of the
 * final size must be set before the head is encoded.
 */
#include "pki/cms_enveloped_data.h"

#include <utility>

#include "common/shared_constants.h"
#include "pki/algorithm_tables.h"
#include "pki/der.h"
#include "pki/x509_errors.h"

namespace {

// The parts one after another, in one allocation.
template <typename... Parts>
Bytes joined(const Parts&... parts) {
    Bytes out;
    // The fold has no initial value, so a call without parts does not compile.
    out.reserve((parts.size() + ...));
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}

constexpr uint64_t kRecipientVersion = 0;
constexpr uint64_t kEnvelopedVersion = 0;
constexpr uint64_t kVersionWithAttributes = 2;
constexpr uint8_t kUnprotectedAttributesTag = 0xA1;

// KeyTransRecipientInfo: version, rid, keyEncryptionAlgorithm, encryptedKey.
constexpr size_t kRecipientElements = 4;
constexpr size_t kIssuerAndSerialElements = 2;
// GostR3410-KeyTransport: sessionEncryptedKey, transportParameters.
constexpr size_t kKeyTransportElements = 2;
// Gost28147-89-EncryptedKey: encryptedKey, macKey (no maskKey).
constexpr size_t kEncryptedKeyElements = 2;
// GostR3410-TransportParameters: encryptionParamSet, ephemeralPublicKey, ukm.
constexpr size_t kTransportParameterElements = 3;
// SubjectPublicKeyInfo: algorithm, subjectPublicKey.
constexpr size_t kPublicKeyInfoElements = 2;
// EnvelopedData: version, recipientInfos, encryptedContentInfo (originatorInfo
// before the recipients when the version is not 0).
constexpr size_t kEnvelopedElements = 3;
// EncryptedContentInfo: contentType, contentEncryptionAlgorithm,
// encryptedContent.
constexpr size_t kEncryptedContentInfoElements = 2;
// The content element is optional: an EncryptedContentInfo of two elements is a detached one.
constexpr size_t kEncryptedContentInfoWithContent = 3;

// Splits a constructed element; fewer than `minimum` elements is an error of
// the DER codec, as for any other missing part of the key transport.
der::ElementList atLeast(der::ElementList elements, size_t minimum) {
    // After this check the callers may index up to minimum - 1; further elements are let through.
    if (elements.size() < minimum) {
        throw Asn1DecodingError();
    }
    return elements;
}

// Decides the layout on reading only. When writing, RecipientInfo::encode goes by whether
// exportOid is empty.
bool isKeyExport(std::string_view algorithmOid) {
    return algorithmOid == oid::kMagmaKexp15 || algorithmOid == oid::kKuznyechikKexp15;
}

}  // namespace

// Nothing is checked here. A non-empty exportOid in keyTransport makes encode write the KExp15
// layout, in which the mac has no place.
RecipientInfo::RecipientInfo(Bytes serial, Bytes issuer, GostKeyTransport keyTransport,
                             PublicKeyInfo ephemeralKey)
    : serial_(std::move(serial)),
      issuer_(std::move(issuer)),
      keyTransport_(std::move(keyTransport)),
      ephemeralKey_(std::move(ephemeralKey)) {}

RecipientInfo::RecipientInfo(const Bytes& der) {
    const der::ElementList elements = der::decodeSequence(der);
    // The count is tested first, so that elements[0] is read only when it exists.
    if (elements.size() < kRecipientElements ||
        der::toUint64(der::decodeInteger(elements[0])) != kRecipientVersion) {
        throw ParseCmsContainerError(cmserror::kRecipientInfoStructure);
    }
    const der::ElementList rid = der::decodeSequence(elements[1]);
    if (rid.size() < kIssuerAndSerialElements) {
        throw ParseCmsContainerError(cmserror::kRecipientIssuerAndSerial);
    }
    // The issuer stays a complete encoded element and is written back byte for byte, while the
    // serial is only the INTEGER's content and gets a new header in encode.
    issuer_ = rid[0];
    serial_ = der::decodeInteger(rid[1]);

    const der::ElementList keyAlgorithm = der::decodeSequence(elements[2]);
    const std::string keyAlgorithmOid = der::decodeOid(keyAlgorithm[0]);
    // With KExp15 the algorithm names the key export and not the ephemeral key, and the encrypted
    // key has another layout, so none of the steps below apply.
    if (isKeyExport(keyAlgorithmOid)) {
        readKeyExport(keyAlgorithmOid, keyAlgorithm, elements[3]);
        return;
    }
    ephemeralKey_.algorithm = findSignAlgorithmByOid(keyAlgorithmOid);
    // NULL parameters (an RSA key) and an empty parameter SEQUENCE name no
    // parameter sets: they are what writing a key without them gives, so
    // they must read back.
    if (keyAlgorithm.size() > 1 && keyAlgorithm[1] != der::encodeNull()) {
        const der::ElementList parameters = der::decodeSequence(keyAlgorithm[1], true);
        if (!parameters.empty()) {
            ephemeralKey_.paramsOid = der::decodeOid(parameters[0]);
        }
        // The digest parameter set is optional; its OID stays empty when only the key's set is
        // named.
        if (parameters.size() > 1) {
            ephemeralKey_.digestParamsOid = der::decodeOid(parameters[1]);
        }
    }

    // The OCTET STRING holds a SEQUENCE of its own, so it is unwrapped before being split: first
    // the wrapped session key with its MAC, then the transport parameters.
    const der::ElementList transport =
        atLeast(der::decodeSequence(der::decodeOctetString(elements[3])), kKeyTransportElements);
    const der::ElementList sessionKey =
        atLeast(der::decodeSequence(transport[0]), kEncryptedKeyElements);
    keyTransport_.encryptedKey = der::decodeOctetString(sessionKey[0]);
    keyTransport_.mac = der::decodeOctetString(sessionKey[1]);

    // The transport parameters carry an implicit [0] tag in place of the SEQUENCE tag, so their
    // value is split directly instead of going through decodeSequence. The ephemeral key inside
    // them is tagged and handled the same way.
    const der::ElementList parameters =
        atLeast(der::splitElements(Tlv(transport[1]).value()), kTransportParameterElements);
    keyTransport_.paramSetOid = der::decodeOid(parameters[0]);
    // The ephemeral key's own algorithm identifier is not read: the
    // key-encryption algorithm above names the same key.
    const der::ElementList ephemeral =
        atLeast(der::splitElements(Tlv(parameters[1]).value()), kPublicKeyInfoElements);
    // The key lies in an OCTET STRING inside the BIT STRING; both layers come off, leaving the
    // key's own bytes.
    ephemeralKey_.key = PublicKey(der::decodeOctetString(der::decodeBitString(ephemeral[1])));
    keyTransport_.ukm = der::decodeOctetString(parameters[2]);
}

// Fills the same fields as the other layout, except that mac and paramSetOid stay empty. The
// agreement OID also stays empty when the algorithm has no parameters.
void RecipientInfo::readKeyExport(const std::string& exportOid,
                                  const der::ElementList& keyAlgorithm, const Bytes& encryptedKey) {
    keyTransport_.exportOid = exportOid;
    if (keyAlgorithm.size() > 1) {
        const der::ElementList parameters = der::decodeSequence(keyAlgorithm[1], true);
        if (!parameters.empty()) {
            keyTransport_.agreementOid = der::decodeOid(parameters[0]);
        }
    }
    // GostR3410-KeyTransport of KExp15: the exported key, the sender's
    // ephemeral key and the UKM.
    const der::ElementList transport =
        atLeast(der::decodeSequence(der::decodeOctetString(encryptedKey)), 3);
    keyTransport_.encryptedKey = der::decodeOctetString(transport[0]);
    // Here the key is read with its own algorithm identifier, since nothing else in the recipient
    // names its algorithm. An identifier or a key that comes out empty is therefore an error.
    ephemeralKey_ = PublicKeyInfo(transport[1]);
    if (ephemeralKey_.algorithm.empty() || ephemeralKey_.key.empty()) {
        throw Asn1DecodingError();
    }
    keyTransport_.ukm = der::decodeOctetString(transport[2]);
}

Bytes RecipientInfo::encode() const {
    // Mirrors readKeyExport: the ephemeral key is written as a complete SubjectPublicKeyInfo,
    // untagged, between the exported key and the UKM.
    if (!keyTransport_.exportOid.empty()) {
        return der::encodeSequence(
            {der::encodeInteger(kRecipientVersion),
             der::encodeSequence({issuer_, der::encodeInteger(serial_)}),
             der::encodeSequence(
                 {der::encodeOid(keyTransport_.exportOid),
                  der::encodeSequence({der::encodeOid(keyTransport_.agreementOid)})}),
             der::encodeOctetString(der::encodeSequence(
                 {der::encodeOctetString(keyTransport_.encryptedKey), ephemeralKey_.encode(),
                  der::encodeOctetString(keyTransport_.ukm)}))});
    }
    const Bytes sessionEncryptedKey =
        der::encodeSequence({der::encodeOctetString(keyTransport_.encryptedKey),
                             der::encodeOctetString(keyTransport_.mac)});
    // Both implicit tags replace a SEQUENCE tag, which is why the reading constructor splits these
    // two values without expecting a SEQUENCE.
    const Bytes transportParameters = der::implicitTag0Constructed(
        der::encodeSequence({der::encodeOid(keyTransport_.paramSetOid),
                             der::implicitTag0Constructed(ephemeralKey_.encode()),
                             der::encodeOctetString(keyTransport_.ukm)}));
    // The ephemeral key's algorithm identifier stands as the key-encryption algorithm. The
    // constructor takes the algorithm and parameter sets from there and ignores the copy beside
    // the key.
    return der::encodeSequence(
        {der::encodeInteger(kRecipientVersion),
         der::encodeSequence({issuer_, der::encodeInteger(serial_)}),
         ephemeralKey_.encodeAlgorithmIdentifier(),
         der::encodeOctetString(der::encodeSequence({sessionEncryptedKey, transportParameters}))});
}

// The content MAC starts out empty, which gives a version 0 envelope without attributes until
// setContentMac is called.
EnvelopedData::EnvelopedData(Bytes encryptedContent, Algorithm contentEncryptionAlgorithm, Bytes iv,
                             std::string paramSetOid, std::vector<RecipientInfo> recipients)
    : encryptedContent_(std::move(encryptedContent)),
      contentEncryptionAlgorithm_(std::move(contentEncryptionAlgorithm)),
      iv_(std::move(iv)),
      paramSetOid_(std::move(paramSetOid)),
      recipientInfos_(std::move(recipients)) {}

EnvelopedData::EnvelopedData(const Bytes& der) {
    der::ElementList elements = der::decodeSequence(der);
    // A bare EnvelopedData starts with an INTEGER and cannot match the OID. In a ContentInfo the
    // explicit [0] wrapper is taken off first, and the SEQUENCE within it is split.
    if (elements.size() >= 2 && elements[0] == der::encodeOid(oid::kCmsEnvelopedData)) {
        elements = der::decodeSequence(Tlv(elements[1]).value());
    }
    if (elements.size() < kEnvelopedElements) {
        throw ParseCmsContainerError(cmserror::kEnvelopedDataStructure);
    }
    // Later positions are counted from this one. With version 2 and only attributes added,
    // recipients, content info and attributes are at 1, 2 and 3; originatorInfo moves them to 2, 3
    // and 4.
    size_t recipientsPosition = 1;
    if (der::toUint64(der::decodeInteger(elements[0])) != kEnvelopedVersion) {
        // Another version carries originatorInfo before the recipients or
        // unprotected attributes after the content, or both.
        if (elements[1].front() == der::kContext0Constructed) {
            ++recipientsPosition;
        }
        // Another version needs at least one element beyond the basic three. This also guarantees
        // that the content info exists at index 3 when originatorInfo has moved it there.
        if (elements.size() < kEnvelopedElements + 1) {
            throw ParseCmsContainerError(cmserror::kEnvelopedDataStructure);
        }
    }
    // A recipient that cannot be read ends the whole reading with its exception; none is skipped.
    for (const Bytes& recipient : der::decodeSet(elements[recipientsPosition])) {
        recipientInfos_.emplace_back(recipient);
    }
    readEncryptedContentInfo(elements[recipientsPosition + 1]);
    if (elements.size() > recipientsPosition + 2) {
        readUnprotectedAttributes(elements[recipientsPosition + 2]);
    }
}

void EnvelopedData::readUnprotectedAttributes(const Bytes& element) {
    // An element with another tag is passed over without an error, and the content MAC stays
    // empty.
    if (element.front() != kUnprotectedAttributesTag) {
        return;
    }
    for (const Bytes& attribute : der::splitElements(Tlv(element).value())) {
        const der::ElementList parts = atLeast(der::decodeSequence(attribute), 2);
        // Attributes of other types are ignored, so they are not written again by encode.
        if (der::decodeOid(parts[0]) == oid::kContentMacAttribute) {
            const der::ElementSet values = der::decodeSet(parts[1]);
            // The MAC attribute must hold exactly one value; an empty set would leave nothing to
            // dereference below.
            if (values.size() != 1) {
                throw Asn1DecodingError();
            }
            contentMac_ = der::decodeOctetString(*values.begin());
        }
    }
}

void EnvelopedData::readEncryptedContentInfo(const Bytes& element) {
    const der::ElementList info = der::decodeSequence(element);
    if (info.size() < kEncryptedContentInfoElements) {
        throw ParseCmsContainerError(cmserror::kEnvelopedDataStructure);
    }
    const der::ElementList algorithm = der::decodeSequence(info[1]);
    contentEncryptionAlgorithm_ = findContentEncryptionAlgorithmByOid(der::decodeOid(algorithm[0]));
    if (algorithm.size() > 1) {
        // The IV comes first and is required once parameters are present. The parameter set OID
        // after it is optional, as encodeHead leaves it out when empty.
        const der::ElementList parameters = atLeast(der::decodeSequence(algorithm[1]), 1);
        iv_ = der::decodeOctetString(parameters[0]);
        if (parameters.size() > 1) {
            paramSetOid_ = der::decodeOid(parameters[1]);
        }
    }
    // Without the third element the content stays empty, just as with an empty element. The two
    // cannot be told apart afterwards, and encode writes the element for both.
    if (info.size() == kEncryptedContentInfoWithContent) {
        encryptedContent_ = Tlv(info[2]).value();
    }
}

Bytes EnvelopedData::encode() const {
    // Built before the head because its size goes into the reservation, though its bytes come
    // last.
    const Bytes tail = encodeTail();
    // An envelope of empty content still holds its empty content element:
    // without it, OpenSSL takes the envelope for a detached one and refuses
    // to open it.
    Bytes out = encodeHead(encryptedContent_.size(), encryptedContent_.size() + tail.size(), true);
    out.insert(out.end(), encryptedContent_.begin(), encryptedContent_.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

Bytes EnvelopedData::encodeTail() const {
    // No MAC means no bytes at all, and encodeHead takes a tail of size 0 as the sign for version
    // 0.
    if (contentMac_.empty()) {
        return {};
    }
    const Bytes attribute =
        der::encodeSequence({der::encodeOid(oid::kContentMacAttribute),
                             der::encodeSet({der::encodeOctetString(contentMac_)})});
    // The [1] tag stands in place of the SET tag of the attributes, so the single attribute
    // follows its header directly.
    return der::encodeTagged(kUnprotectedAttributesTag, attribute);
}

Bytes EnvelopedData::encodeHead(size_t contentSize, size_t room, bool contentElement) const {
    // The encrypted content is as large as the message: the small elements
    // are encoded as usual, and the headers around the content are written
    // from its size, so that the content is written once, after them.
    der::ElementSet recipients;
    // Collected in a set, so the recipients are written in the set's order and not in that of
    // recipientInfos_.
    for (const RecipientInfo& recipient : recipientInfos_) {
        recipients.insert(recipient.encode());
    }
    der::ElementList parameters{der::encodeOctetString(iv_)};
    if (!paramSetOid_.empty()) {
        parameters.push_back(der::encodeOid(paramSetOid_));
    }
    const Bytes contentHead =
        joined(der::encodeOid(oid::kCmsData),
               der::encodeSequence({der::encodeOid(envelopeCipherOid(contentEncryptionAlgorithm_)),
                                    der::encodeSequence(parameters)}));
    // The [0] IMPLICIT OCTET STRING, left out for a detached content: the
    // header alone is tagged, for the content follows it unchanged.
    const Bytes contentHeader =
        contentSize == 0 && !contentElement
            ? Bytes()
            : der::implicitTag0Primitive(der::encodeHeader(der::kOctetString, contentSize));
    // Counts content that is not written here. With a contentHead of 50 bytes and 1000 bytes of
    // content, whose header takes 4, infoSize is 1054. If the caller then appends a different
    // number of bytes, every enclosing length is wrong.
    const size_t infoSize = contentHead.size() + contentHeader.size() + contentSize;
    // Unprotected attributes make it version 2 (RFC 5652, 6.1).
    const size_t tailSize = encodeTail().size();
    const Bytes envelopeHead =
        joined(der::encodeInteger(tailSize == 0 ? kEnvelopedVersion : kVersionWithAttributes),
               der::encodeSet(recipients), der::encodeHeader(der::kSequence, infoSize));
    // envelopeHead ends with the header of the content info but not its body, so infoSize is added
    // here. The tail lies outside the content info but inside the envelope, and is counted only
    // from this level outwards.
    const size_t envelopeSize = envelopeHead.size() + infoSize + tailSize;
    const Bytes envelopeHeader = der::encodeHeader(der::kSequence, envelopeSize);
    const Bytes explicitHeader =
        der::encodeHeader(der::kContext0Constructed, envelopeHeader.size() + envelopeSize);
    const Bytes typeOid = der::encodeOid(oid::kCmsEnvelopedData);
    const Bytes outerHeader =
        der::encodeHeader(der::kSequence, typeOid.size() + explicitHeader.size() +
                                              envelopeHeader.size() + envelopeSize);
    Bytes out;
    // room adds capacity and not length: the result ends right after the content header, where the
    // first content byte belongs.
    out.reserve(outerHeader.size() + typeOid.size() + explicitHeader.size() +
                envelopeHeader.size() + envelopeHead.size() + contentHead.size() +
                contentHeader.size() + room);
    // Outermost header first; each length was computed for exactly this sequence.
    for (const Bytes* part : {&outerHeader, &typeOid, &explicitHeader, &envelopeHeader,
                              &envelopeHead, &contentHead, &contentHeader}) {
        out.insert(out.end(), part->begin(), part->end());
    }
    return out;
}

Algorithm findContentEncryptionAlgorithmByOid(std::string_view oid) {
    // The mode OIDs are matched apart from the table, whose entries are compared by the ciphers'
    // own OIDs. Both ways lead to the same Algorithm, so which OID the envelope used is not kept.
    if (oid == oid::kMagmaCtrAcpkmOmac) {
        return Algorithm(algorithms::kGost3412_2015M);
    }
    if (oid == oid::kKuznyechikCtrAcpkmOmac) {
        return Algorithm(algorithms::kGost3412_2015K);
    }
    for (const AlgorithmEntry& entry :
         {algorithms::kGost28147_89, algorithms::kGost3412_2015M, algorithms::kGost3412_2015K}) {
        if (entry.oid == oid) {
            return Algorithm(entry);
        }
    }
    throw UnsupportedAlgorithm(std::string(oid));
}

// Not an exact inverse of the lookup above: an envelope that named a GOST R 34.12-2015 cipher by
// its own OID is written again with the CTR-ACPKM-OMAC one.
std::string envelopeCipherOid(const Algorithm& contentAlgorithm) {
    if (contentAlgorithm == Algorithm(algorithms::kGost3412_2015M)) {
        return std::string(oid::kMagmaCtrAcpkmOmac);
    }
    if (contentAlgorithm == Algorithm(algorithms::kGost3412_2015K)) {
        return std::string(oid::kKuznyechikCtrAcpkmOmac);
    }
    // Any other algorithm passes through with its own OID, without a check that it is a content
    // cipher.
    return contentAlgorithm.oid();
}
