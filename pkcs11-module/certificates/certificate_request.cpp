// KamvoPKCS11_CreateCSR: a PKCS#10 request (RFC 2986) for a GOST R
// 34.10-2012 key pair of the card, signed by the card. The structure is
// encoded by the module's asn1c types; the small values inside it (strings,
// key usage bits, OID lists) are written as DER directly.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "pkcs11-module/card/kamvo_applet.h"
#include "pkcs11-module/certificates/asn_der.h"
#include "pkcs11-module/core/digest_service.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/mechanisms/mechanism_handling.h"
#include "pkcs11-module/objects/entry_guard.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/objects/operation_contexts.h"
#include "pkcs11-module/operations/card_signature.h"
#include "pkcs11-module/sessions/session_entry.h"

#include "AttributeTypeAndValue.h"
#include "CertificationRequest.h"
#include "Extension.h"
#include "Extensions.h"
#include "RelativeDistinguishedName.h"
#include "RequestAttribute.h"

using namespace kamvo;

namespace {

// A value of the pairs that cannot be turned into the request.
struct InvalidValue {};

// Name/value texts in turn, as the caller hands them over.
using Pairs = std::span<const char* const>;

// The values are the DER tags of the string types; addSubject casts them straight into the tag
// byte.
enum class StringKind : uint8_t { Utf8 = 0x0C, Printable = 0x13, Ia5 = 0x16, Numeric = 0x12 };

// One kind of subject entry: its dotted OID, the keywords that also select it, and the string type
// its value is encoded as. A row without keywords can be reached only by its OID.
struct DnName {
    std::string_view oid;
    std::vector<const char*> names;
    StringKind kind;
};

// Built once and kept for the life of the process, so the row pointers that findDnName returns
// stay valid.
const std::vector<DnName>& dnNameTable() {
    using K = StringKind;
    static const std::vector<DnName> table = {
        {oid::kKnowledgeInformation, {"KNOWLEDGEINFORMATION"}, K::Utf8},
        {oid::kCommonName, {"CN", "COMMONNAME"}, K::Utf8},
        {oid::kSurname, {"SN", "SRN", "SURNAME"}, K::Utf8},
        {oid::kSerialNumber, {"SERIALNUMBER"}, K::Printable},
        {oid::kCountryName, {"C", "COUNTRY"}, K::Printable},
        {oid::kLocalityName, {"L", "LOCALITY"}, K::Utf8},
        {oid::kStateOrProvinceName, {"ST", "STATE"}, K::Utf8},
        {oid::kStreetAddress, {"STREET"}, K::Utf8},
        {oid::kOrganizationName, {"ORGANIZATION"}, K::Utf8},
        {oid::kOrganizationalUnitName, {"ORGANIZATIONUNIT"}, K::Utf8},
        {oid::kTitle, {"TITLE"}, K::Utf8},
        {oid::kDescription, {"DESCRIPTION"}, K::Utf8},
        {oid::kBusinessCategory, {"BUSINESSCATEGORY"}, K::Utf8},
        {oid::kPostalAddress, {"POSTALADDRESS"}, K::Utf8},
        {oid::kPostalCode, {"POSTALCODE"}, K::Utf8},
        {oid::kPostOfficeBox, {"POSTOFFICEBOX"}, K::Utf8},
        {oid::kGivenName, {"GIVENNAME"}, K::Utf8},
        {oid::kPseudonym, {"PSEUDONYM"}, K::Utf8},
        {oid::kEmailAddress, {"E", "EMAIL"}, K::Ia5},
        {oid::kUnstructuredName, {"UNSTRUCTUREDNAME"}, K::Utf8},
        {oid::kInn, {}, K::Numeric},
        {oid::kRnsFss, {}, K::Utf8},
        {oid::kKpFss, {}, K::Utf8},
        {oid::kOgrn, {}, K::Numeric},
        {oid::kSnils, {}, K::Numeric},
        {oid::kOgrnip, {}, K::Utf8},
    };
    return table;
}

// The characters each string type may hold (X.680 41): a value outside
// them would be signed into a request that readers refuse.
bool fitsStringKind(StringKind kind, const std::string& value) {
    const auto all = [&](auto allowed) { return std::all_of(value.begin(), value.end(), allowed); };
    switch (kind) {
        case StringKind::Printable:
            return all([](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
                       std::strchr(" '()+,-./:=?", c) != nullptr;
            });
        case StringKind::Ia5:
            return all([](char c) { return static_cast<unsigned char>(c) < 0x80; });
        case StringKind::Numeric:
            return all([](char c) { return c == ' ' || (c >= '0' && c <= '9'); });
        case StringKind::Utf8:
            return true;
    }
    return false;
}

// The country is a two-letter code (X.520 CountryName, ISO 3166).
bool isCountryCode(const std::string& value) {
    // The length is tested first, so the two index accesses are in range. Letters of either case
    // pass, but not whether the code is assigned.
    return value.size() == 2 && std::isalpha(static_cast<unsigned char>(value[0])) != 0 &&
           std::isalpha(static_cast<unsigned char>(value[1])) != 0;
}

// How the text of an extension is read: named bits, a list of OIDs, a list of OIDs each wrapped as
// a policy, or the KIND:VALUE form for the rest.
enum class ExtensionKind { Other, KeyUsage, OidList, Policies };

// One DER element. Content under 128 bytes takes a single length byte; longer content takes 0x80
// plus the number of length bytes, then the length, high byte first. So 200 bytes give 81 C8 and
// 300 give 82 01 2C.
Bytes tlv(uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        Bytes length;
        // Takes the low byte off each round and puts it in front, which leaves no leading zero
        // byte, as DER's shortest length form requires.
        for (size_t rest = n; rest != 0; rest >>= 8) {
            length.insert(length.begin(), static_cast<uint8_t>(rest));
        }
        out.push_back(static_cast<uint8_t>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes textBytes(const char* text) {
    return Bytes(text, text + std::strlen(text));
}

// The DER of a dotted OID; throws InvalidValue for anything else. Arcs of
// up to 19 digits keep their value.
Bytes oidDer(const std::string& text) {
    std::vector<uint64_t> arcs;
    size_t at = 0;
    while (at <= text.size()) {
        // The end of the text counts as a dot, so the last arc is handled like the others. An
        // empty arc has dot equal to at: this refuses an empty text, "1..2" and a trailing dot.
        const size_t dot = std::min(text.find('.', at), text.size());
        // Nineteen digits reach at most 9999999999999999999, which still fits in 64 bits, so the
        // sum below cannot overflow.
        if (dot == at || dot - at > 19) {
            throw InvalidValue{};
        }
        uint64_t arc = 0;
        for (size_t i = at; i < dot; ++i) {
            if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) {
                throw InvalidValue{};
            }
            arc = arc * 10 + static_cast<uint64_t>(text[i] - '0');
        }
        arcs.push_back(arc);
        at = dot + 1;
    }
    Bytes content;
    if (!oid::encodeContent(arcs.data(), arcs.size(),
                            [&content](uint8_t octet) { content.push_back(octet); })) {
        throw InvalidValue{};
    }
    return tlv(0x06, content);
}

// Tries the full conversion, so a text accepted here will also pass oidDer later. Only
// InvalidValue means no; a failed allocation still goes up to the caller.
bool isDottedOid(const std::string& text) {
    try {
        oidDer(text);
        return true;
    } catch (const InvalidValue&) {
        return false;
    }
}

// Two digits to a byte, in either case and without separators: "0aFF" gives 0A FF. An odd count or
// any other character throws, and an empty text gives no bytes.
Bytes hexBytes(const std::string& text) {
    if (text.size() % 2 != 0) {
        throw InvalidValue{};
    }
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const auto digit = [&](char c) -> int {
            if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
                throw InvalidValue{};
            }
            return std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0'
                                                                    : std::toupper(c) - 'A' + 10;
        };
        out.push_back(static_cast<uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
    }
    return out;
}

// Empty items are kept and spaces are not trimmed: "a,,b" gives three items and an empty text
// gives one empty item. A comma cannot be escaped, so it always ends an item.
std::vector<std::string> splitItems(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) {
            return items;
        }
        start = comma + 1;
    }
}

// KeyUsage in the DER named-bit-list form (X.690 11.2.2).
Bytes keyUsageDer(const std::vector<std::string>& items) {
    static const char* const names[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                        "dataEncipherment", "keyAgreement",   "keyCertSign",
                                        "cRLSign",          "encipherOnly",   "decipherOnly"};
    // Bit n stands for names[n], which follows the numbering of the KeyUsage bits, so the order of
    // that array must not change.
    uint16_t bits = 0;
    for (const std::string& item : items) {
        for (unsigned bit = 0; bit < 9; ++bit) {
            if (item == names[bit]) {
                bits = static_cast<uint16_t>(bits | (1u << bit));
            }
        }
    }
    Bytes content;
    for (unsigned byte = 0; byte < 2; ++byte) {
        uint8_t value = 0;
        // Named bit 0 is the highest bit of the first byte, so the order is mirrored within each
        // byte: bit 0 becomes 0x80, and bit 8, decipherOnly, becomes 0x80 of the second byte.
        for (unsigned bit = 0; bit < 8; ++bit) {
            if ((bits >> (byte * 8 + bit) & 1) != 0) {
                value = static_cast<uint8_t>(value | (0x80 >> bit));
            }
        }
        content.push_back(value);
    }
    // DER wants trailing zero bits dropped from a named-bit list. This also leaves a nonzero last
    // byte, without which the counting loop below would never end.
    while (!content.empty() && content.back() == 0) {
        content.pop_back();
    }
    uint8_t unused = 0;
    if (!content.empty()) {
        for (uint8_t last = content.back(); (last & 1) == 0; last >>= 1) {
            ++unused;
        }
    }
    // The count of unused bits leads the content. digitalSignature with nonRepudiation gives 03 02
    // 06 C0, decipherOnly alone 03 03 07 00 80, and no bits at all 03 01 00.
    content.insert(content.begin(), unused);
    return tlv(0x03, content);
}

// The KIND:VALUE form; the last item that qualifies gives the value.
Bytes kindValueDer(const std::vector<std::string>& items) {
    Bytes value;
    bool found = false;
    for (const std::string& item : items) {
        // Only the first colon divides, so the value may hold more of them. Items with no colon or
        // with an unknown kind are passed over, and it is an error only if none qualifies.
        const size_t colon = item.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::string kind = item.substr(0, colon);
        const std::string text = item.substr(colon + 1);
        if (kind == "DER") {
            // DER is taken as the finished value with no tag added, unlike the kinds below, which
            // wrap their bytes.
            value = hexBytes(text);
        } else if (kind == "OCTETSTRING") {
            value = tlv(0x04, hexBytes(text));
        } else if (kind == "BITSTRING") {
            Bytes content = hexBytes(text);
            // A BIT STRING starts with its number of unused bits, 0 here because hex text gives
            // whole bytes.
            content.insert(content.begin(), 0x00);
            value = tlv(0x03, content);
        } else if (kind == "UTF8String") {
            value = tlv(0x0C, Bytes(text.begin(), text.end()));
        } else {
            continue;
        }
        found = true;
    }
    if (!found) {
        throw InvalidValue{};
    }
    return value;
}

// Finds how an extension is to be read and writes its dotted OID. A listed extension is treated
// alike whether given by keyword or by OID; any other name must itself be a dotted OID and is read
// as KIND:VALUE.
ExtensionKind extensionKind(const std::string& name, std::string* oid) {
    static const struct {
        const char* keyword;
        std::string_view oid;
        ExtensionKind kind;
    } keywords[] = {
        {"keyUsage", oid::kKeyUsage, ExtensionKind::KeyUsage},
        {"extKeyUsage", oid::kExtendedKeyUsage, ExtensionKind::OidList},
        {"extendedKeyUsage", oid::kExtendedKeyUsage, ExtensionKind::OidList},
        {"subjectKeyIdentifier", oid::kSubjectKeyIdentifier, ExtensionKind::Other},
        {"subjectAltName", oid::kSubjectAltName, ExtensionKind::Other},
        {"certificatePolicies", oid::kCertificatePolicies, ExtensionKind::Policies},
    };
    for (const auto& entry : keywords) {
        if (name == entry.keyword || name == entry.oid) {
            *oid = entry.oid;
            return entry.kind;
        }
    }
    if (!isDottedOid(name)) {
        throw InvalidValue{};
    }
    *oid = name;
    return ExtensionKind::Other;
}

// An extension ready for encoding; der is the content that goes inside the extnValue OCTET STRING,
// without that wrapper.
struct ExtensionValue {
    std::string oid;
    bool critical = false;
    Bytes der;
};

ExtensionValue extensionValue(const std::string& name, const std::string& text) {
    ExtensionValue extension;
    const ExtensionKind kind = extensionKind(name, &extension.oid);
    std::vector<std::string> items;
    for (const std::string& item : splitItems(text)) {
        // "critical" may stand anywhere in the list and is taken out here, so the readers below
        // see only the values.
        if (item == "critical") {
            extension.critical = true;
        } else {
            items.push_back(item);
        }
    }
    // The check for emptiness matters because all_of is true for no items, which would make an
    // empty list pass as a list of OIDs.
    const bool allOids = !items.empty() && std::all_of(items.begin(), items.end(), isDottedOid);
    switch (kind) {
        case ExtensionKind::KeyUsage:
            extension.der = keyUsageDer(items);
            break;
        case ExtensionKind::OidList:
        case ExtensionKind::Policies:
            // If even one item is not an OID, the whole text is read as KIND:VALUE, so a caller
            // can give these extensions as ready DER too.
            if (allOids) {
                Bytes list;
                for (const std::string& item : items) {
                    const Bytes oid = oidDer(item);
                    // A policy is a SEQUENCE that starts with its OID, while extended key usage
                    // lists bare OIDs. One usage 1.3.6.1.5.5.7.3.2 gives 30 0A 06 08 and its eight
                    // content bytes.
                    const Bytes entry = kind == ExtensionKind::Policies ? tlv(0x30, oid) : oid;
                    list.insert(list.end(), entry.begin(), entry.end());
                }
                extension.der = tlv(0x30, list);
                break;
            }
            extension.der = kindValueDer(items);
            break;
        case ExtensionKind::Other:
            extension.der = kindValueDer(items);
            break;
    }
    return extension;
}

// asn1c values are freed by their descriptors: every part is malloc'd.
template <typename T>
T* newAsn() {
    // Zeroed memory matters as much as malloc here: a structure that is only partly filled when an
    // exception comes has null pointers in its other fields, which the asn1c free functions skip.
    auto* value = static_cast<T*>(std::calloc(1, sizeof(T)));
    if (value == nullptr) {
        throw std::bad_alloc();
    }
    return value;
}

void setOid(OBJECT_IDENTIFIER_t* target, const Bytes& der) {
    // der is 06, its length octets (short or long form), then the content.
    const size_t header = (der[1] & 0x80) != 0 ? 2 + (der[1] & 0x7F) : 2;
    // asn1c keeps only the content of an OID and adds the tag and length itself when encoding.
    // With a long length such as 06 81 80 the header is three bytes, otherwise two. The target
    // must be fresh, as an earlier buffer would not be freed.
    const size_t length = der.size() - header;
    target->buf = static_cast<uint8_t*>(std::malloc(length));
    if (target->buf == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(target->buf, der.data() + header, length);
    target->size = static_cast<int>(length);
}

// asn1c copies the bytes into a buffer of its own, so callers may pass temporaries.
void setBytes(OCTET_STRING_t* target, const Bytes& bytes) {
    if (OCTET_STRING_fromBuf(target, reinterpret_cast<const char*>(bytes.data()),
                             static_cast<int>(bytes.size())) != 0) {
        throw std::bad_alloc();
    }
}

void setBytes(ANY_t* target, const Bytes& bytes) {
    // asn1c's ANY has the layout of its OCTET STRING, as its own macros use.
    setBytes(reinterpret_cast<OCTET_STRING_t*>(target), bytes);
}

// Relies on BIT_STRING_t starting with the same fields as OCTET_STRING_t. Keys and signatures are
// whole bytes, so no bits are unused.
void setBits(BIT_STRING_t* target, const Bytes& bytes) {
    setBytes(reinterpret_cast<OCTET_STRING_t*>(target), bytes);
    target->bits_unused = 0;
}

// Frees the request with everything attached to it, which is why the helpers below attach a new
// part first and fill it afterwards.
struct RequestFree {
    void operator()(CertificationRequest_t* request) const {
        ASN_STRUCT_FREE(asn_DEF_CertificationRequest, request);
    }
};

// The match is exact and case-sensitive, against the OID or a keyword. Null means the name is not
// in the table, and addSubject then takes it for a dotted OID.
const DnName* findDnName(const std::string& name) {
    for (const DnName& row : dnNameTable()) {
        if (name == row.oid) {
            return &row;
        }
        for (const char* keyword : row.names) {
            if (name == keyword) {
                return &row;
            }
        }
    }
    return nullptr;
}

// Adds one RDN with a single value per pair, in the caller's order. Pairs must hold an even number
// of entries, which pairsOk has checked; a null text is refused, while a pair with an empty name
// is skipped.
void addSubject(Name_t* subject, Pairs pairs) {
    // Name is an ASN.1 CHOICE: the encoder and the free function look at this tag to find the
    // list, so it is set before anything is added.
    subject->present = Name_PR_rdnSequence;
    for (size_t i = 0; i < pairs.size(); i += 2) {
        if (pairs[i] == nullptr || pairs[i + 1] == nullptr) {
            throw InvalidValue{};
        }
        const std::string name = pairs[i];
        if (name.empty()) {
            continue;
        }
        const DnName* row = findDnName(name);
        const Bytes type = oidDer(row != nullptr ? std::string(row->oid) : name);
        // A name outside the table has no known string type, so its value is written as
        // UTF8String.
        const auto kind = row != nullptr ? row->kind : StringKind::Utf8;
        const std::string text = pairs[i + 1];
        if (!fitsStringKind(kind, text) ||
            (row != nullptr && row->oid == oid::kCountryName && !isCountryCode(text))) {
            throw InvalidValue{};
        }
        auto* value = newAsn<AttributeTypeAndValue_t>();
        auto* rdn = newAsn<RelativeDistinguishedName_t>();
        // Until a part is attached it must be freed by hand; once attached it belongs to the
        // request. If the second add fails, only value is freed here, as rdn is already in the
        // subject's list.
        if (ASN_SEQUENCE_ADD(&subject->choice.rdnSequence.list, rdn) != 0) {
            std::free(rdn);
            std::free(value);
            throw std::bad_alloc();
        }
        if (ASN_SET_ADD(&rdn->list, value) != 0) {
            std::free(value);
            throw std::bad_alloc();
        }
        setOid(&value->type, type);
        // The value is a complete element inside an ANY, with the tag taken from the kind: "CN"
        // with "Test" gives 0C 04 54 65 73 74.
        setBytes(&value->value, tlv(static_cast<uint8_t>(kind), textBytes(pairs[i + 1])));
    }
}

// Adds an attribute with exactly one value in its SET. value must be a complete DER element,
// because ANY is written out as it stands.
void addAttribute(CertificationRequestInfo_t* info, const Bytes& type, const Bytes& value) {
    auto* attribute = newAsn<RequestAttribute_t>();
    if (ASN_SET_ADD(&info->attributes.list, attribute) != 0) {
        std::free(attribute);
        throw std::bad_alloc();
    }
    setOid(&attribute->type, type);
    auto* any = newAsn<ANY_t>();
    if (ASN_SET_ADD(&attribute->values.list, any) != 0) {
        std::free(any);
        throw std::bad_alloc();
    }
    setBytes(any, value);
}

void addAttributes(CertificationRequestInfo_t* info, Pairs pairs) {
    for (size_t i = 0; i < pairs.size(); i += 2) {
        if (pairs[i] == nullptr || pairs[i + 1] == nullptr) {
            throw InvalidValue{};
        }
        const std::string name = pairs[i];
        if (!name.empty()) {
            // Attribute names have no keywords: oidDer throws for anything but a dotted OID. The
            // value is always written as a UTF8String.
            addAttribute(info, oidDer(name), tlv(0x0C, textBytes(pairs[i + 1])));
        }
    }
}

// Collects the extensions in a structure of their own, encodes it, and hangs the result into the
// request as one extensionRequest attribute, the way PKCS#10 requests carry extensions.
void addExtensions(CertificationRequestInfo_t* info, Pairs pairs) {
    struct ExtensionsFree {
        void operator()(Extensions_t* value) const { ASN_STRUCT_FREE(asn_DEF_Extensions, value); }
    };
    // This list is never part of the request's tree, as only its encoded bytes are copied there,
    // so it needs an owner of its own.
    std::unique_ptr<Extensions_t, ExtensionsFree> extensions(newAsn<Extensions_t>());
    for (size_t i = 0; i < pairs.size(); i += 2) {
        if (pairs[i] == nullptr || pairs[i + 1] == nullptr) {
            throw InvalidValue{};
        }
        const std::string name = pairs[i];
        if (name.empty()) {
            continue;
        }
        const ExtensionValue value = extensionValue(name, pairs[i + 1]);
        auto* extension = newAsn<Extension_t>();
        if (ASN_SEQUENCE_ADD(&extensions->list, extension) != 0) {
            std::free(extension);
            throw std::bad_alloc();
        }
        setOid(&extension->extnID, oidDer(value.oid));
        // The field is optional with the default FALSE, which DER leaves out, so it is allocated
        // only for a critical extension.
        if (value.critical) {
            extension->critical = newAsn<BOOLEAN_t>();
            *extension->critical = 1;
        }
        setBytes(&extension->extnValue, value.der);
    }
    // With no pairs, or only pairs with empty names, the attribute is left out instead of being
    // added with an empty list.
    if (extensions->list.count == 0) {
        return;
    }
    const Bytes der = derOf(&asn_DEF_Extensions, extensions.get());
    if (der.empty()) {
        throw InvalidValue{};
    }
    addAttribute(info, oid::Der(oid::kExtensionRequest).bytes(), der);
}

// The parameter-set arcs of the key sizes a request may carry.
constexpr oid::Der kParamSetArc512{oid::kGost3410_12_512ParamSetArc};
// A key with a set from the 2001 arcs is accepted as a 256-bit key and gets the GOST R 34.10-2012
// algorithm OIDs like the others.
constexpr oid::Der kParamSetArcs256[] = {
    oid::Der(oid::kGost3410_12_256ParamSetArc),
    oid::Der(oid::kGost3410_2001ParamSetArc),
    oid::Der(oid::kGost3410_2001XchParamSetArc),
};

// What the request needs to know of the key. is512 follows from paramSet and selects the key
// algorithm, digest, signature length and signature algorithm, so the two must agree.
struct CardKeyFacts {
    Bytes paramSet;  // DER OID
    bool is512 = false;
    Bytes publicKey;
};

void setPublicKeyInfo(SubjectPublicKeyInfo_t* info, const CardKeyFacts& key) {
    static constexpr oid::Der kKey256{oid::kGost3410_2012_256};
    static constexpr oid::Der kKey512{oid::kGost3410_2012_512};
    static constexpr oid::Der kDigest256{oid::kGost3411_2012_256};
    static constexpr oid::Der kDigest512{oid::kGost3411_2012_512};
    setOid(&info->algorithm.algorithm, (key.is512 ? kKey512 : kKey256).bytes());
    // The algorithm parameters are a SEQUENCE of two OIDs, the parameter set and then the digest.
    // Both are already whole DER elements, so they are simply joined.
    Bytes parameters = key.paramSet;
    const oid::Der& digest = key.is512 ? kDigest512 : kDigest256;
    parameters.insert(parameters.end(), digest.begin(), digest.end());
    info->algorithm.parameters = newAsn<ANY_t>();
    setBytes(info->algorithm.parameters, tlv(0x30, parameters));
    // The key is first wrapped as an OCTET STRING and that becomes the content of the BIT STRING;
    // 64 key bytes would start with 04 40, and 128 with 04 81 80.
    setBits(&info->subjectPublicKey, tlv(0x04, key.publicKey));
}

// What a caller asks to be put into a request: the card's private key and the
// name/value pairs of the subject, the attributes and the extensions.
struct RequestContent {
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    // The three spans only refer to the caller's arrays and texts, which must outlive the call to
    // createRequest.
    Pairs subject;
    Pairs attributes;
    Pairs extensions;
};

// Checks the key, reads its facts from the card, builds and encodes the part to be signed, has the
// card sign its hash, then encodes the whole. Values in the pairs are looked at only after the
// card reads, but before any signing.
Status createRequest(Session* session, Slot* slot, const RequestContent& wanted, Bytes* out) {
    const CK_OBJECT_HANDLE hKey = wanted.key;
    Token* token = slot->token();
    if (token == nullptr) {
        return kCkr<CKR_TOKEN_NOT_PRESENT>;
    }
    // The bits outside kCardNumberMask tell the kind of object and those inside it the key's
    // number on the card, so only handles of card private keys get past this.
    if ((hKey & ~kCardNumberMask) != kPrivateKeyRange) {
        return kCkr<CKR_KEY_HANDLE_INVALID>;
    }
    Object* object = session->findObject(slot, hKey);
    if (object == nullptr) {
        return kCkr<CKR_KEY_HANDLE_INVALID>;
    }
    CK_ULONG objectClass = 0;
    // The object must be a private key and allow signing; a missing sign attribute counts as not
    // allowed.
    if (object->readUlong(kIndexClass, &objectClass) != kStatusOk ||
        objectClass != CKO_PRIVATE_KEY || !object->flag(kIndexSign, false)) {
        return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
    }
    const auto keyNumber = static_cast<uint32_t>(hKey & kCardNumberMask);
    KeyInfo info{};
    Status status = token->applet().keyInfo(keyNumber, &info);
    if (status != kStatusOk) {
        return status;
    }
    const uint8_t* paramSet = nullptr;
    CK_ULONG paramSetLength = 0;
    bool unused = false;
    if (cardKeyAlgorithmToParamSet(info.algorithm, &paramSet, &paramSetLength, &unused) !=
        kStatusOk) {
        return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
    }
    CardKeyFacts key;
    key.paramSet.assign(paramSet, paramSet + paramSetLength);
    status = token->applet().readPublicKey(keyNumber, &key.publicKey);
    if (status != kStatusOk) {
        return status;
    }
    // The set's own OID decides the size (its content after 06 len).
    const uint8_t* content = paramSet + 2;
    const CK_ULONG contentLength = paramSetLength - 2;
    // Tests whether the set's OID lies under a given arc, so a set is recognised by its family and
    // needs no entry of its own. The two bytes skipped before are the tag and a one-byte length.
    const auto below = [&](const oid::Der& arc) { return arc.isArcOf(content, contentLength); };
    if (below(kParamSetArc512)) {
        key.is512 = true;
    } else if (std::none_of(std::begin(kParamSetArcs256), std::end(kParamSetArcs256), below)) {
        return kCertificateParamSetUnsupported;
    }

    // Owns the tree from here on, so the early returns and exceptions below free whatever has been
    // built.
    std::unique_ptr<CertificationRequest_t, RequestFree> request(newAsn<CertificationRequest_t>());
    CertificationRequestInfo_t* requestInfo = &request->certificationRequestInfo;
    try {
        // Version 0 is the value PKCS#10 defines for v1. It is set explicitly because a zeroed
        // INTEGER_t has no content bytes to encode.
        if (asn_long2INTEGER(&requestInfo->version, 0) != 0) {
            throw std::bad_alloc();
        }
        addSubject(&requestInfo->subject, wanted.subject);
        addAttributes(requestInfo, wanted.attributes);
        addExtensions(requestInfo, wanted.extensions);
    } catch (const InvalidValue&) {
        return kCkr<CKR_ATTRIBUTE_VALUE_INVALID>;
    }
    setPublicKeyInfo(&requestInfo->subjectPKInfo, key);
    // These bytes are what gets signed. The final encoding writes requestInfo again, so it must
    // not change after this point or the signature would no longer match.
    const Bytes signedPart = derOf(&asn_DEF_CertificationRequestInfo, requestInfo);
    if (signedPart.empty()) {
        return kCertificateRequestNotEncodable;
    }

    auto digest = digestOperationNew();
    // The digest has to be of the key's own size, as the signature algorithm written below names
    // the two together.
    status = digestOperationInit(
        digest.get(), key.is512 ? CKM_GOSTR3411_12_512 : CKM_GOSTR3411_12_256, nullptr, 0);
    uint8_t hash[kDigestMaxSize];
    uint32_t hashLength = 0;
    if (status == kStatusOk) {
        status = digest->digest->update(signedPart);
    }
    if (status == kStatusOk) {
        status = digest->digest->final(hash, &hashLength);
    }
    if (status != kStatusOk) {
        return status;
    }
    // A GOST signature is two numbers of the key's size: 2 x 64 bytes for a 512-bit key, 2 x 32
    // for a 256-bit one.
    Bytes signature(key.is512 ? 128 : 64);
    status = signHashWithCardKey(token, keyNumber, std::span(hash, hashLength),
                                 static_cast<uint32_t>(signature.size()), signature.data());
    if (status != kStatusOk) {
        return status;
    }
    static constexpr oid::Der kSignature256{oid::kGost3410_2012_256WithGost3411_2012_256};
    static constexpr oid::Der kSignature512{oid::kGost3410_2012_512WithGost3411_2012_512};
    // Set only now, since the signed part does not cover the outer algorithm and signature. The
    // algorithm gets no parameters.
    setOid(&request->signatureAlgorithm.algorithm,
           (key.is512 ? kSignature512 : kSignature256).bytes());
    setBits(&request->signature, signature);
    *out = derOf(&asn_DEF_CertificationRequest, request.get());
    return out->empty() ? kCertificateRequestNotEncodable : kStatusOk;
}

// The add functions read entries i and i + 1 together, so an odd count would take them past the
// end. A null array is fine only with a count of 0.
bool pairsOk(const char** pairs, CK_ULONG count) {
    return count % 2 == 0 && (pairs != nullptr || count == 0);
}

}  // namespace

extern "C" {

// Follows the usual PKCS#11 length convention: a null output only asks for the size. The request
// is built and signed by the card in that call too, so the usual pair of calls costs two
// signatures.
CK_RV KamvoPKCS11_CreateCSR(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE privateKey,
                            const char** subject, CK_ULONG subjectCount, const char** attributes,
                            CK_ULONG attributeCount, const char** extensions,
                            CK_ULONG extensionCount, CK_BYTE_PTR output,
                            CK_ULONG_PTR outputLength) {
    return guardEntry([&]() -> CK_RV {
        if (checkModuleInitialized() != kStatusOk) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        // The subject is required, while attributes and extensions may be left out with a count of
        // 0.
        if (subject == nullptr || subjectCount == 0 || !pairsOk(subject, subjectCount) ||
            !pairsOk(attributes, attributeCount) || !pairsOk(extensions, extensionCount) ||
            outputLength == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        if (sessions().find(session) == nullptr) {
            return CKR_SESSION_HANDLE_INVALID;
        }
        CK_SLOT_ID slotId = 0;
        if (!sessions().slotIdOf(session, &slotId) || !slots().contains(slotId)) {
            return CKR_SLOT_ID_INVALID;
        }
        return toCkr(inSlot(session, [&](Session* record, Slot* slot) -> Status {
            Bytes request;
            const RequestContent content{privateKey, Pairs(subject, subjectCount),
                                         Pairs(attributes, attributeCount),
                                         Pairs(extensions, extensionCount)};
            const Status status = createRequest(record, slot, content, &request);
            if (status != kStatusOk) {
                return status;
            }
            if (output == nullptr) {
                *outputLength = request.size();
                return kStatusOk;
            }
            // The needed size is reported with the error and nothing is copied, so the caller can
            // repeat the call with a larger buffer.
            if (*outputLength < request.size()) {
                *outputLength = request.size();
                return kCkr<CKR_BUFFER_TOO_SMALL>;
            }
            std::memcpy(output, request.data(), request.size());
            *outputLength = request.size();
            return kStatusOk;
        }));
    });
}

}  // extern "C"
