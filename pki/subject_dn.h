#pragma once

// Subject names as the web page knows them: a flat record of 21 named texts,
// and the parser that writes and reads it as an X.501 Name.

#include <array>
#include <string>
#include <string_view>

#include "common/bytes.h"

// UTF-8 texts as received; an empty text means the attribute is absent. The
// order of the fields is the order of the RDNs in an encoded Name.
struct SubjectDN {
    std::string country;
    std::string stateOrProvince;
    std::string locality;
    std::string organization;
    std::string organizationalUnit;
    std::string title;
    std::string commonName;
    std::string emailAddress;
    std::string serialNumber;
    std::string pseudonym;
    std::string postalAddress;
    std::string unstructedName;
    std::string surname;
    std::string givenName;
    std::string streetAddress;
    std::string inn;
    std::string rnsFss;
    std::string kpFss;
    std::string ogrn;
    std::string snils;
    std::string ogrnIp;

    friend bool operator==(const SubjectDN&, const SubjectDN&) = default;
};

class SubjectDNParser {
public:
    explicit SubjectDNParser(const SubjectDN& subject);

    // DER Name with one single-valued RDN per non-empty field, in field order.
    // Values are written under their string tag as given, without checks.
    Bytes encode() const;

    // Reads a Name over the values the parser was made with: fields whose
    // attribute the Name holds take its value (the last RDN of a type wins),
    // the rest keep theirs; unknown attribute types are skipped.
    // ParsePkcs10Error for an RDN that is not one type and one value;
    // Asn1DecodingError for bytes that are not DER.
    SubjectDN parse(const Bytes& name);

    // Stores the text under the first entry whose DER-encoded OID equals
    // encodedOid; an unknown type is ignored.
    void set(const Bytes& encodedOid, const std::string& text);
    // The text of the entry with that OID; ParsePkcs10Error for an unknown OID.
    std::string get(std::string_view oid) const;

private:
    struct Entry {
        std::string_view oid;
        int tag;
        std::string value;
    };

    SubjectDN toSubjectDN() const;

    std::array<Entry, 21> entries_;
};
