#include "pki/subject_dn.h"

#include "common/shared_constants.h"
#include "pki/der.h"
#include "pki/x509_errors.h"

namespace {

constexpr int kPrintableString = 0x13;
constexpr int kUtf8String = 0x0C;
constexpr int kIa5String = 0x16;
constexpr int kNumericString = 0x12;

struct Field {
    std::string_view oid;
    int tag;
    std::string SubjectDN::*member;
};

constexpr std::array<Field, 21> kFields{{
    {oid::kCountryName, kPrintableString, &SubjectDN::country},
    {oid::kStateOrProvinceName, kUtf8String, &SubjectDN::stateOrProvince},
    {oid::kLocalityName, kUtf8String, &SubjectDN::locality},
    {oid::kOrganizationName, kUtf8String, &SubjectDN::organization},
    {oid::kOrganizationalUnitName, kUtf8String, &SubjectDN::organizationalUnit},
    {oid::kTitle, kUtf8String, &SubjectDN::title},
    {oid::kCommonName, kUtf8String, &SubjectDN::commonName},
    {oid::kEmailAddress, kIa5String, &SubjectDN::emailAddress},
    {oid::kSerialNumber, kPrintableString, &SubjectDN::serialNumber},
    {oid::kPseudonym, kUtf8String, &SubjectDN::pseudonym},
    {oid::kPostalAddress, kUtf8String, &SubjectDN::postalAddress},
    {oid::kUnstructuredName, kUtf8String, &SubjectDN::unstructedName},
    {oid::kSurname, kUtf8String, &SubjectDN::surname},
    {oid::kGivenName, kUtf8String, &SubjectDN::givenName},
    {oid::kStreetAddress, kUtf8String, &SubjectDN::streetAddress},
    {oid::kInn, kNumericString, &SubjectDN::inn},
    {oid::kRnsFss, kUtf8String, &SubjectDN::rnsFss},
    {oid::kKpFss, kUtf8String, &SubjectDN::kpFss},
    {oid::kOgrn, kNumericString, &SubjectDN::ogrn},
    {oid::kSnils, kNumericString, &SubjectDN::snils},
    {oid::kOgrnip, kNumericString, &SubjectDN::ogrnIp},
}};

}  // namespace

SubjectDNParser::SubjectDNParser(const SubjectDN& subject) {
    for (size_t i = 0; i < kFields.size(); ++i) {
        entries_[i] = Entry{kFields[i].oid, kFields[i].tag, subject.*kFields[i].member};
    }
}

Bytes SubjectDNParser::encode() const {
    std::vector<Bytes> rdns;
    for (const Entry& entry : entries_) {
        if (entry.value.empty()) {
            continue;
        }
        Bytes value = der::encodeTagged(static_cast<uint8_t>(entry.tag),
                                        Bytes(entry.value.begin(), entry.value.end()));
        // A postal address is a sequence of lines; the whole text is its one line.
        if (entry.oid == oid::kPostalAddress) {
            value = der::encodeSequence({value});
        }
        const Bytes attribute = der::encodeSequence({der::encodeOid(entry.oid), value});
        rdns.push_back(der::encodeSet({attribute}));
    }
    return der::encodeSequence(rdns);
}

SubjectDN SubjectDNParser::parse(const Bytes& name) {
    const Bytes postalAddressType = der::encodeOid(oid::kPostalAddress);
    for (const Bytes& rdn : der::decodeSequence(name, true)) {
        const auto attributes = der::decodeSet(rdn);
        if (attributes.size() != 1) {
            throw ParsePkcs10Error();
        }
        const std::vector<Bytes> typeAndValue = der::decodeSequence(*attributes.begin());
        if (typeAndValue.size() != 2) {
            throw ParsePkcs10Error();
        }
        Bytes value = typeAndValue[1];
        if (typeAndValue[0] == postalAddressType) {
            value = der::decodeSequence(value).at(0);
        }
        set(typeAndValue[0], der::decodeString(value));
    }
    return toSubjectDN();
}

void SubjectDNParser::set(const Bytes& encodedOid, const std::string& text) {
    for (Entry& entry : entries_) {
        if (der::encodeOid(entry.oid) == encodedOid) {
            entry.value = text;
            return;
        }
    }
}

std::string SubjectDNParser::get(std::string_view oid) const {
    for (const Entry& entry : entries_) {
        if (entry.oid == oid) {
            return entry.value;
        }
    }
    throw ParsePkcs10Error();
}

SubjectDN SubjectDNParser::toSubjectDN() const {
    SubjectDN subject;
    for (const Field& field : kFields) {
        subject.*field.member = get(field.oid);
    }
    return subject;
}
