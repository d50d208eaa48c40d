#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "common/bytes.h"

// A time as the PKI formats carry it: the ASN.1 tag with the text exactly as
// DER stores it. Always UTC with seconds and a final "Z", never fractions or
// offsets. Nothing turns it back into a calendar value.
class Asn1Time {
public:
    static constexpr int32_t kEmpty = 0;
    static constexpr int32_t kUtcTime = 23;          // YYMMDDhhmmssZ
    static constexpr int32_t kGeneralizedTime = 24;  // YYYYMMDDhhmmssZ

    // An empty time (tag 0).
    Asn1Time() = default;
    // Keeps the text and takes the tag from its shape: 13 characters ending in
    // "Z" are UTCTime, 15 ending in "Z" GeneralizedTime, none is empty. Any
    // other text throws std::invalid_argument with the text of ASN1-001002.
    // The digits are not checked.
    Asn1Time(const char* text, std::size_t length);
    explicit Asn1Time(std::string_view text);
    // The current UTC time in the form of tag; a tag other than 23 or 24
    // throws std::logic_error.
    explicit Asn1Time(int32_t tag);
    // The given time in the form of tag; std::logic_error as above, and
    // std::out_of_range when the year does not fit the form.
    Asn1Time(int32_t tag, std::time_t secondsSince1970);

    // UTCTime for the years 1950 to 2049, GeneralizedTime for all others, as
    // X.509 and CMS require.
    static Asn1Time now();
    static Asn1Time at(std::time_t secondsSince1970);

    int32_t tag() const { return tag_; }
    const std::string& text() const { return text_; }
    bool empty() const { return tag_ == kEmpty; }

    // The DER element of tag and text; an empty time is 00 00.
    Bytes encode() const;

private:
    int32_t tag_ = kEmpty;
    std::string text_;
};
