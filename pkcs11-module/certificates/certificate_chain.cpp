/*
 * Decodes DER certificates and revocation lists, and walks a chain from its first certificate to
 * an anchor, checking the GOST signature of each link. Decoding goes through decodeAs(), which
 * screens the bytes with wellFormedTlvs() before asn1c sees them. The decoded objects keep the
 * signed bytes, DER names and extension facts that verifyChain() compares when it looks for an
 * issuer. verifyCertificateWith() then rearranges signature and key into the form the signature
 * check takes. The index in a result names the chain certificate being examined when the walk
 * ended.
 */
#include "pkcs11-module/certificates/certificate_chain.h"

#include <algorithm>
#include <climits>

#include "BasicConstraints.h"
#include "Certificate.h"
#include "CertificateList.h"
#include "Extension.h"
#include "Extensions.h"
#include "GostR3410PublicKey.h"
#include "GostR3410PublicKeyParameters.h"
#include "KeyUsage.h"
#include "RevokedCertificate.h"
#include "RevokedCertificates.h"
#include "common/bytes.h"
#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "pkcs11-module/certificates/asn_der.h"
#include "pkcs11-module/core/digest_service.h"
#include "pkcs11-module/core/pkey_service.h"

namespace kamvo {
namespace {

constexpr oid::Der kGost2001Signature{oid::kGost3410_2001WithGost3411_94};
constexpr oid::Der kGost2012SignatureArc{oid::kGost3410_2012SignatureArc};
constexpr oid::Der kGost2012_256Signature{oid::kGost3410_2012_256WithGost3411_2012_256};
constexpr oid::Der kGost2012_512Signature{oid::kGost3410_2012_512WithGost3411_2012_512};
constexpr oid::Der kGost94Digest{oid::kGost3411_94CryptoProParamSet};
constexpr oid::Der kStreebog256Digest{oid::kGost3411_2012_256};
constexpr oid::Der kStreebog512Digest{oid::kGost3411_2012_512};
constexpr oid::Der kBasicConstraints{oid::kBasicConstraints};
constexpr oid::Der kKeyUsage{oid::kKeyUsage};

constexpr uint32_t kGost94HashId = 4;
constexpr uint32_t kGost94SboxSet = 7;
constexpr uint32_t kStreebogHashId = 5;
// DER numbers bits from the most significant one, so bit 5 is 0x80 >> 5 = 0x04.
constexpr uint8_t kKeyCertSignMask = 0x04;  // bit 5 of the first byte

// Ties a curve's OID to the number that setParams() takes for it. The lookup uses 0 for "not
// found", so no entry may have that number.
struct CurveSet {
    oid::Der oid;
    uint32_t set;
};

// Different OIDs may share a number: the two XchA and XchB sets name the same curves as A and C.
constexpr CurveSet kCurveSets[] = {
    {oid::Der(oid::kGost3410_2001CryptoProAParamSet), 19},
    {oid::Der(oid::kGost3410_2001CryptoProBParamSet), 20},
    {oid::Der(oid::kGost3410_2001CryptoProCParamSet), 21},
    {oid::Der(oid::kGost3410_2001CryptoProXchAParamSet), 19},
    {oid::Der(oid::kGost3410_2001CryptoProXchBParamSet), 21},
    {oid::Der(oid::kGost3410_12_256ParamSetA), 23},
    {oid::Der(oid::kGost3410_12_512ParamSetA), 25},
    {oid::Der(oid::kGost3410_12_512ParamSetB), 26},
    {oid::Der(oid::kGost3410_12_512ParamSetC), 31},
};

// Compares the content octets alone, without tag and length, which is how asn1c stores an OID.
bool is(const OBJECT_IDENTIFIER_t& value, const oid::Der& expected) {
    return expected.isContent(value.buf, static_cast<size_t>(value.size));
}

bool is(const Bytes& content, const oid::Der& expected) {
    return expected.isContent(content.data(), content.size());
}

bool isBelow(const OBJECT_IDENTIFIER_t& value, const oid::Der& arc) {
    return arc.isArcOf(value.buf, static_cast<size_t>(value.size));
}

// An OID without a buffer becomes empty bytes, which match none of the known OIDs later.
Bytes bytesOf(const OBJECT_IDENTIFIER_t& oid) {
    return oid.buf != nullptr ? Bytes(oid.buf, oid.buf + oid.size) : Bytes{};
}

// The length of the DER element at data, or 0 when it does not fit.
size_t elementLength(const uint8_t* data, size_t available) {
    if (available < 2) {
        return 0;
    }
    // One tag octet and the first length octet; tags of several octets are not read here, which
    // suits the SEQUENCEs it is used on.
    size_t header = 2;
    size_t length = data[1];
    if (length & 0x80) {
        const size_t octets = length & 0x7F;
        // 0x80 alone would mean an indefinite length, which DER does not have; more than four
        // octets are refused as well.
        if (octets == 0 || octets > 4 || available < 2 + octets) {
            return 0;
        }
        length = 0;
        // For 30 82 01 0A the two octets give 0x010A = 266, the header grows to 4, and the element
        // is 270 bytes long.
        for (size_t i = 0; i < octets; ++i) {
            length = length << 8 | data[2 + i];
        }
        header += octets;
    }
    // The header is known to fit by now, so the subtraction cannot wrap, while adding a large
    // length to the header first could on a 32-bit size_t.
    return length <= available - header ? header + length : 0;
}

// The bytes the issuer signed, as they stand in the certificate.
Bytes signedPart(const uint8_t* der, size_t length) {
    if (elementLength(der, length) == 0) {
        return {};
    }
    // A header of 30 82 xx xx takes 2 + 2 = 4 octets. The element after it is copied with its own
    // tag and length, because the signature covers them too.
    const size_t outerHeader = der[1] & 0x80 ? 2 + (der[1] & 0x7F) : 2;
    const size_t inner = elementLength(der + outerHeader, length - outerHeader);
    return inner == 0 ? Bytes{} : Bytes(der + outerHeader, der + outerHeader + inner);
}

// Seconds since 1970, or a negative value when the time cannot be read; verifyChain() treats a
// negative one as out of date.
int64_t timeOf(const Time_t& time) {
    switch (time.present) {
        case Time_PR_utcTime:
            return asn_UT2time(&time.choice.utcTime, nullptr, 1);
        case Time_PR_generalTime:
            return asn_GT2time(&time.choice.generalTime, nullptr, 1);
        default:
            return -1;
    }
}

// Deleter that carries the asn1c descriptor, since a decoded structure can be freed only through
// the descriptor of its own type. The final 0 asks for the structure itself to be freed along with
// its contents.
template <typename T>
struct AsnFree {
    asn_TYPE_descriptor_t* type;
    void operator()(T* value) const {
        if (value != nullptr) {
            type->free_struct(type, value, 0);
        }
    }
};

template <typename T>
using AsnPtr = std::unique_ptr<T, AsnFree<T>>;

constexpr int kMaxNesting = 32;

// Whether data is a run of definite-length TLVs whose lengths (at most four
// length octets) stay inside it, down through every constructed one, with
// well-formed BIT STRINGs. The decoder's own length reader overflows on
// longer length fields, so it sees only what passes here.
bool wellFormedTlvs(const uint8_t* data, size_t length, int depth) {
    // The outermost run has depth 0, so runs down to depth 32 are read and the next one is
    // refused.
    if (depth > kMaxNesting) {
        return false;
    }
    size_t at = 0;
    while (at < length) {
        const bool constructed = (data[at] & 0x20) != 0;
        size_t header = 1;
        // Low five bits all set mean that the tag number goes on in the following octets, until
        // one with its top bit clear. For 1F 81 00 the header counts 1, then 2, and ends at 3.
        if ((data[at] & 0x1F) == 0x1F) {
            size_t tagOctets = 0;
            while (at + header < length && (data[at + header] & 0x80) != 0 && tagOctets < 4) {
                ++header;
                ++tagOctets;
            }
            if (at + header >= length || tagOctets == 4) {
                return false;
            }
            ++header;
        }
        if (at + header >= length) {
            return false;
        }
        size_t content = data[at + header];
        ++header;
        if (content & 0x80) {
            const size_t octets = content & 0x7F;
            // Refuses the indefinite form and longer length fields, and makes sure the length
            // octets themselves lie inside the data before they are read.
            if (octets == 0 || octets > 4 || at + header + octets > length) {
                return false;
            }
            content = 0;
            for (size_t i = 0; i < octets; ++i) {
                content = content << 8 | data[at + header + i];
            }
            header += octets;
        }
        // Written as a subtraction so that a huge length cannot overflow; at + header never
        // exceeds length at this point.
        if (content > length - at - header) {
            return false;
        }
        // Only constructed elements are entered. An extension's value is a primitive OCTET STRING,
        // so its inside is checked when decodeAs() is called on it.
        if (constructed && !wellFormedTlvs(data + at + header, content, depth + 1)) {
            return false;
        }
        // A BIT STRING (also the certificate's implicitly tagged unique ids)
        // is primitive and names 0 to 7 unused bits; the decoder shifts by
        // that count unchecked.
        const uint8_t tag = data[at];
        // The empty case is tested first, so the count octet is read only when there is one. 0x23
        // is a BIT STRING in constructed form, refused outright.
        if (tag == 0x23 || ((tag == 0x03 || tag == 0x81 || tag == 0x82) &&
                            (content == 0 || data[at + header] > 7))) {
            return false;
        }
        at += header + content;
    }
    return true;
}

// Decodes one value and hands over its ownership, or returns null for empty input, input that
// fails the check above, or a failed decode. The descriptor must be the one that belongs to T.
template <typename T>
AsnPtr<T> decodeAs(asn_TYPE_descriptor_t* type, const uint8_t* data, size_t length) {
    if (data == nullptr || length == 0 || !wellFormedTlvs(data, length, 0)) {
        return AsnPtr<T>(nullptr, AsnFree<T>{type});
    }
    // Without the decoder's own stack limit: it measures the distance
    // between the addresses of locals in different frames, which means
    // nothing once frames do not sit on one contiguous stack (the address
    // sanitizer's fake stack made every certificate undecodable). The types
    // are not recursive and the check above caps the nesting, so the
    // recursion stays bounded without it.
    asn_codec_ctx_t context{};
    context.max_stack_size = 0;
    T* value = nullptr;
    const asn_dec_rval_t result =
        ber_decode(&context, type, reinterpret_cast<void**>(&value), data, length);
    // Takes ownership before the result is looked at: a failed decode can leave a partly filled
    // structure, and this frees it.
    AsnPtr<T> owned(value, AsnFree<T>{type});
    if (result.code != RC_OK) {
        owned.reset();
    }
    return owned;
}

}  // namespace

// A certificate with what the chain walk needs drawn out of it. Issuer, subject and serial are
// kept as DER, so that names and serials match when their bytes are equal.
class DecodedCertificate {
public:
    AsnPtr<Certificate_t> value{nullptr, AsnFree<Certificate_t>{&asn_DEF_Certificate}};
    Bytes tbs;
    Bytes issuer;
    Bytes subject;
    Bytes serial;
    // Stays false unless a readable basic constraints extension says otherwise, so a certificate
    // without one cannot issue within the chain.
    bool isCa = false;
    // Also false when there is no key usage extension: a missing one forbids nothing.
    bool keyUsageForbidsSigning = false;
    long pathLength = -1;  // none
};

class DecodedRevocationList {
public:
    AsnPtr<CertificateList_t> value{nullptr, AsnFree<CertificateList_t>{&asn_DEF_CertificateList}};
    Bytes issuer;
    // Encoded in the same way as a certificate's own serial, which is what lets revoked() compare
    // them directly.
    std::vector<Bytes> serials;
};

namespace {

// RFC 5280 path lengths are 0 and up; a negative one makes the certificate
// malformed. The sign is read from the encoding first: asn1c's converter
// shifts a negative value left, which C leaves undefined.
bool readPathLength(const INTEGER_t& value, long* length) {
    if (value.buf == nullptr || value.size < 1 || (value.buf[0] & 0x80) != 0) {
        return false;
    }
    if (asn_INTEGER2long(&value, length) != 0) {
        *length = LONG_MAX;  // beyond a long: no limit any chain reaches
    }
    return true;
}

// False for a certificate whose extensions make it malformed.
bool readExtensions(DecodedCertificate& certificate) {
    const Extensions* extensions = certificate.value->tbsCertificate.extensions;
    if (extensions == nullptr) {
        return true;
    }
    for (int i = 0; i < extensions->list.count; ++i) {
        const Extension* extension = extensions->list.array[i];
        if (is(extension->extnID, kBasicConstraints)) {
            auto constraints = decodeAs<BasicConstraints_t>(
                &asn_DEF_BasicConstraints, extension->extnValue.buf, extension->extnValue.size);
            if (constraints) {
                certificate.isCa = constraints->cA != nullptr && *constraints->cA != 0;
                if (constraints->pathLenConstraint != nullptr &&
                    !readPathLength(*constraints->pathLenConstraint, &certificate.pathLength)) {
                    return false;
                }
            }
        } else if (is(extension->extnID, kKeyUsage)) {
            auto usage = decodeAs<KeyUsage_t>(&asn_DEF_KeyUsage, extension->extnValue.buf,
                                              extension->extnValue.size);
            // A key usage that does not decode, or is empty, counts as forbidding. The order of
            // the tests keeps buf[0] from being read when it is not there.
            certificate.keyUsageForbidsSigning =
                !usage || usage->size < 1 || (usage->buf[0] & kKeyCertSignMask) == 0;
        }
    }
    return true;
}

// Whether a chain certificate may issue the current one, with steps
// certificates already passed below it.
bool mayIssue(const DecodedCertificate& issuer, uint32_t steps) {
    // The first certificate's issuer is asked with steps 0, so a path length of 0 is enough; the
    // next issuer up is asked with 1 and needs at least 1. A negative length means no limit and is
    // tested before the cast to unsigned.
    return issuer.isCa && !issuer.keyUsageForbidsSigning &&
           (issuer.pathLength < 0 || static_cast<uint64_t>(issuer.pathLength) >= steps);
}

bool revoked(const DecodedCertificate& certificate,
             const std::vector<std::shared_ptr<DecodedRevocationList>>& lists) {
    for (const auto& list : lists) {
        // A list speaks only for the certificates of its own issuer.
        if (list->issuer != certificate.issuer) {
            continue;
        }
        if (std::find(list->serials.begin(), list->serials.end(), certificate.serial) !=
            list->serials.end()) {
            return true;
        }
    }
    return false;
}

// Digest of data in reversed byte order, the form passed on to the signature check. Any failure
// gives empty bytes, so callers must test for that.
Bytes hashOf(const Bytes& data, uint32_t hashId, uint32_t parameter) {
    std::unique_ptr<Digest> handle = makeDigest();
    if (handle == nullptr) {
        return {};
    }
    const uint8_t start[32] = {};
    Bytes hash(kDigestMaxSize);
    uint32_t length = 0;
    const bool ok = handle->init(hashId, parameter, start, sizeof start) == kStatusOk &&
                    handle->update(data) == kStatusOk &&
                    handle->final(hash.data(), &length) == kStatusOk;
    if (!ok) {
        return {};
    }
    // The buffer was made for the largest digest; this cuts it to the length final() reported,
    // before the reversal, which would otherwise move the unused tail to the front.
    hash.resize(length);
    std::reverse(hash.begin(), hash.end());
    return hash;
}

// Derives digest and key settings from the OIDs, then checks the signature over tbs. The signature
// must already have its halves swapped, while the public key comes as it stands in the
// certificate.
Status verifyCertificateSignature(const Bytes& tbs, const Bytes& signature,
                                  const OBJECT_IDENTIFIER_t& algorithm,
                                  const Bytes& publicKeyParamSet, const Bytes& digestParamSet,
                                  const Bytes& publicKey) {
    uint32_t hashId = 0;
    uint32_t hashParameter = 0;
    uint32_t keyAlgorithm = 0;
    // Signature algorithm and digest set have to agree; a known algorithm paired with the digest
    // of another one is unsupported.
    if (is(algorithm, kGost2001Signature) && is(digestParamSet, kGost94Digest)) {
        hashId = kGost94HashId;
        hashParameter = kGost94SboxSet;
        keyAlgorithm = kPkeyGost256;
    } else if (is(algorithm, kGost2012_256Signature) && is(digestParamSet, kStreebog256Digest)) {
        hashId = kStreebogHashId;
        hashParameter = 38;
        keyAlgorithm = kPkeyGost256;
    } else if (is(algorithm, kGost2012_512Signature) && is(digestParamSet, kStreebog512Digest)) {
        hashId = kStreebogHashId;
        hashParameter = 39;
        keyAlgorithm = kPkeyGost512;
    } else {
        return kCertificateParamSetUnsupported;
    }
    uint32_t set = 0;
    for (const CurveSet& curve : kCurveSets) {
        if (is(publicKeyParamSet, curve.oid)) {
            set = curve.set;
        }
    }
    if (set == 0) {
        return kCertificateParamSetUnsupported;
    }
    // The key is x followed by y, each least significant byte first. A 64-byte key splits into two
    // halves of 32, and each is reversed below.
    const size_t half = publicKey.size() / 2;
    if (half == 0 || publicKey.size() % 2 != 0) {
        return kCertificateParamSetUnsupported;
    }
    Bytes x(publicKey.begin(), publicKey.begin() + static_cast<long>(half));
    Bytes y(publicKey.begin() + static_cast<long>(half), publicKey.end());
    std::reverse(x.begin(), x.end());
    std::reverse(y.begin(), y.end());
    const Bytes hash = hashOf(tbs, hashId, hashParameter);
    // An empty hash stands for every digest failure, so all of them are reported as lack of
    // memory.
    if (hash.empty()) {
        return kCertificateNoMemory;
    }
    std::unique_ptr<PublicKeyCheck> key = makePublicKeyCheck();
    if (key == nullptr) {
        return kCertificateNoMemory;
    }
    Status status = key->setParams(keyAlgorithm, set);
    if (status == kStatusOk) {
        status = key->verify({std::span(x.data(), static_cast<uint32_t>(half)),
                              std::span(y.data(), static_cast<uint32_t>(half))},
                             hash, signature);
    }
    // Errors of setParams() and verify() are folded into one status; the caller learns only that
    // the signature did not check out.
    return status == kStatusOk ? kStatusOk : kCertificateSignatureMismatch;
}

}  // namespace

// Returns null unless the certificate decodes, its signed part and both names are present, and its
// extensions are well formed.
std::shared_ptr<DecodedCertificate> decodeCertificate(const uint8_t* der, size_t length) {
    if (der == nullptr || length == 0) {
        return nullptr;
    }
    auto certificate = std::make_shared<DecodedCertificate>();
    certificate->value = decodeAs<Certificate_t>(&asn_DEF_Certificate, der, length);
    if (!certificate->value) {
        return nullptr;
    }
    TBSCertificate_t& tbs = certificate->value->tbsCertificate;
    certificate->tbs = signedPart(der, length);
    certificate->issuer = derOf(&asn_DEF_Name, &tbs.issuer);
    certificate->subject = derOf(&asn_DEF_Name, &tbs.subject);
    certificate->serial = derOf(&asn_DEF_CertificateSerialNumber, &tbs.serialNumber);
    // An empty serial is let through here; verifyChain() reports it with a status of its own.
    if (certificate->tbs.empty() || certificate->issuer.empty() || certificate->subject.empty()) {
        return nullptr;
    }
    if (!readExtensions(*certificate)) {
        return nullptr;
    }
    return certificate;
}

std::shared_ptr<DecodedRevocationList> decodeRevocationList(const uint8_t* der, size_t length) {
    if (der == nullptr || length == 0) {
        return nullptr;
    }
    auto list = std::make_shared<DecodedRevocationList>();
    list->value = decodeAs<CertificateList_t>(&asn_DEF_CertificateList, der, length);
    if (!list->value) {
        return nullptr;
    }
    TBSCertList_t& tbs = list->value->tbsCertList;
    list->issuer = derOf(&asn_DEF_Name, &tbs.issuer);
    // The field is optional: a list that revokes nothing leaves it out and ends up with no
    // serials.
    if (tbs.revokedCertificates != nullptr) {
        for (int i = 0; i < tbs.revokedCertificates->list.count; ++i) {
            list->serials.push_back(
                derOf(&asn_DEF_CertificateSerialNumber,
                      &tbs.revokedCertificates->list.array[i]->userCertificate));
        }
    }
    return list;
}

// Checks one link: the certificate's signature against the issuer's public key. Names, dates and
// the right to issue are left to verifyChain().
Status verifyCertificateWith(const DecodedCertificate& certificate,
                             const DecodedCertificate& issuer) {
    const Certificate_t& value = *certificate.value;
    const OBJECT_IDENTIFIER_t& algorithm = value.signatureAlgorithm.algorithm;
    // A coarse filter on the whole 2012 signature arc; the exact algorithms are matched in
    // verifyCertificateSignature().
    if (!is(algorithm, kGost2001Signature) && !isBelow(algorithm, kGost2012SignatureArc)) {
        return kCertificateParamSetUnsupported;
    }
    const BIT_STRING_t& bits = value.signature;
    if (bits.buf == nullptr || bits.size < 2 || bits.size % 2 != 0) {
        return kCertificateParamSetUnsupported;
    }
    const size_t half = static_cast<size_t>(bits.size) / 2;
    // X.509 stores a GOST signature as s then r, and the halves are swapped here. Of 64 bytes, 32
    // to 63 come first and then 0 to 31.
    Bytes signature(bits.buf + half, bits.buf + bits.size);
    signature.insert(signature.end(), bits.buf, bits.buf + half);

    const SubjectPublicKeyInfo_t& info = issuer.value->tbsCertificate.subjectPublicKeyInfo;
    const ANY_t* parameters = info.algorithm.parameters;
    if (parameters == nullptr) {
        return kCertificateParamSetUnsupported;
    }
    auto decoded = decodeAs<GostR3410PublicKeyParameters_t>(&asn_DEF_GostR3410PublicKeyParameters,
                                                            parameters->buf, parameters->size);
    if (!decoded) {
        return kCertificateParamSetUnsupported;
    }
    Bytes digestParamSet;
    // A digest set named in the issuer's key takes precedence and must then suit the signature
    // algorithm. If none is named and the algorithm is none of the three, the set stays empty and
    // the check below answers unsupported.
    if (decoded->digestParamSet != nullptr) {
        digestParamSet = bytesOf(*decoded->digestParamSet);
    } else if (is(algorithm, kGost2001Signature)) {
        // Keys of the TC26 profile leave the hash to the signature algorithm.
        digestParamSet = kGost94Digest.contentBytes();
    } else if (is(algorithm, kGost2012_256Signature)) {
        digestParamSet = kStreebog256Digest.contentBytes();
    } else if (is(algorithm, kGost2012_512Signature)) {
        digestParamSet = kStreebog512Digest.contentBytes();
    }
    // The BIT STRING of the key holds another DER value, an OCTET STRING, whose content is the two
    // coordinates.
    auto key = decodeAs<GostR3410PublicKey_t>(
        &asn_DEF_GostR3410PublicKey, info.subjectPublicKey.buf, info.subjectPublicKey.size);
    if (!key) {
        return kCertificateParamSetUnsupported;
    }
    return verifyCertificateSignature(certificate.tbs, signature, algorithm,
                                      bytesOf(decoded->publicKeyParamSet), digestParamSet,
                                      Bytes(key->buf, key->buf + key->size));
}

// Walks from chain[0] upwards until an anchor has signed the current certificate. The chain must
// hold at least one certificate and no null entries; apart from the first, its order matters only
// among issuers of the same name. Issuers are looked for in the chain before the anchors, and the
// first failed check ends the walk.
ChainResult verifyChain(const std::vector<std::shared_ptr<DecodedCertificate>>& chain,
                        const std::vector<std::shared_ptr<DecodedCertificate>>& trusted,
                        const std::vector<std::shared_ptr<DecodedRevocationList>>& revocationLists,
                        int64_t now) {
    // Bounds the walk, since a self-signed CA in the chain can be picked as its own issuer again
    // and again. With two chain certificates and one anchor it starts at 3, and the two steps of a
    // plain walk leave 1.
    size_t budget = chain.size() + trusted.size();
    size_t current = 0;
    uint32_t steps = 0;
    for (;;) {
        if (budget == 0) {
            return {kCkr<CKR_FUNCTION_REJECTED>, static_cast<uint32_t>(current)};
        }
        --budget;
        const DecodedCertificate& certificate = *chain[current];
        const Validity_t& validity = certificate.value->tbsCertificate.validity;
        const int64_t notBefore = timeOf(validity.notBefore);
        const int64_t notAfter = timeOf(validity.notAfter);
        // A negative value, from an unreadable time or from now itself, fails the check. A bound
        // of exactly 0 is not applied, and both limits are inclusive: now equal to notAfter still
        // passes.
        if (notBefore < 0 || notAfter < 0 || now < 0 || (notBefore != 0 && notBefore > now) ||
            (notAfter != 0 && now > notAfter)) {
            return {kChainCertificateOutOfDate, static_cast<uint32_t>(current)};
        }
        if (certificate.serial.empty()) {
            return {kCertificateInputUnusable, static_cast<uint32_t>(current)};
        }
        if (revoked(certificate, revocationLists)) {
            return {kChainCertificateRevoked, static_cast<uint32_t>(current)};
        }
        bool moved = false;
        for (size_t i = 0; i < chain.size(); ++i) {
            // Only a CA may issue: an end-entity certificate with the right
            // name is passed over.
            if (chain[i]->subject != certificate.issuer || !mayIssue(*chain[i], steps)) {
                continue;
            }
            // The first candidate with the right name and the right to issue decides: if its
            // signature does not match, no other certificate of that name is tried.
            if (verifyCertificateWith(certificate, *chain[i]) != kStatusOk) {
                return {kChainCertificateBadSignature, static_cast<uint32_t>(current)};
            }
            current = i;
            // Counts the certificates already passed below the new current one, for the path
            // length test of its issuer.
            ++steps;
            moved = true;
            break;
        }
        if (moved) {
            continue;
        }
        // Reached only when no chain certificate could issue the current one. An anchor is matched
        // by name and signature alone, without the date, revocation and CA tests applied along the
        // chain.
        for (const auto& anchor : trusted) {
            if (anchor->subject != certificate.issuer) {
                continue;
            }
            if (verifyCertificateWith(certificate, *anchor) != kStatusOk) {
                return {kChainCertificateBadSignature, static_cast<uint32_t>(current)};
            }
            // Success needs budget left over: a walk that used up its last step to get here is
            // rejected even though the anchor's signature matched.
            return {budget > 0 ? kStatusOk : kCkr<CKR_FUNCTION_REJECTED>,
                    static_cast<uint32_t>(current)};
        }
        return {kChainIssuerNotFound, static_cast<uint32_t>(current)};
    }
}

}  // namespace kamvo
