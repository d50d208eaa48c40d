#include "pki/asn1_time.h"

#include <cstdio>
#include <stdexcept>

#include "common/message_catalog.h"
#include "pki/der.h"

namespace {

bool endsInZ(std::string_view text, std::size_t length) {
    return text.size() == length && text.back() == 'Z';
}

int32_t tagOfShape(std::string_view text) {
    if (text.empty()) {
        return Asn1Time::kEmpty;
    }
    if (endsInZ(text, 13)) {
        return Asn1Time::kUtcTime;
    }
    if (endsInZ(text, 15)) {
        return Asn1Time::kGeneralizedTime;
    }
    throw std::invalid_argument(asn1Messages.textString("ASN1-001002"));
}

std::tm utcFields(std::time_t seconds) {
    std::tm fields{};
    if (::gmtime_r(&seconds, &fields) == nullptr) {
        throw std::out_of_range("time outside the calendar");
    }
    return fields;
}

}  // namespace

Asn1Time::Asn1Time(const char* text, std::size_t length)
    : Asn1Time(std::string_view(text == nullptr ? "" : text, text == nullptr ? 0 : length)) {}

Asn1Time::Asn1Time(std::string_view text) : tag_(tagOfShape(text)), text_(text) {}

Asn1Time::Asn1Time(int32_t tag) : Asn1Time(tag, std::time(nullptr)) {}

Asn1Time::Asn1Time(int32_t tag, std::time_t secondsSince1970) {
    if (tag != kUtcTime && tag != kGeneralizedTime) {
        throw std::logic_error("Некорректный ASN.1 тэг");
    }
    const std::tm fields = utcFields(secondsSince1970);
    const long long year = 1900LL + fields.tm_year;
    if (year < 0 || year > 9999) {
        throw std::out_of_range("year outside the ASN.1 time forms");
    }
    char buffer[64];  // wider than any int field can print
    if (tag == kUtcTime) {
        std::snprintf(buffer, sizeof buffer, "%02d%02d%02d%02d%02d%02dZ",
                      static_cast<int>(year % 100), fields.tm_mon + 1, fields.tm_mday,
                      fields.tm_hour, fields.tm_min, fields.tm_sec);
    } else {
        std::snprintf(buffer, sizeof buffer, "%04d%02d%02d%02d%02d%02dZ", static_cast<int>(year),
                      fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min,
                      fields.tm_sec);
    }
    tag_ = tag;
    text_ = buffer;
}

Asn1Time Asn1Time::now() {
    return at(std::time(nullptr));
}

Asn1Time Asn1Time::at(std::time_t secondsSince1970) {
    const long long year = 1900LL + utcFields(secondsSince1970).tm_year;
    const bool utcWindow = year >= 1950 && year <= 2049;
    return Asn1Time(utcWindow ? kUtcTime : kGeneralizedTime, secondsSince1970);
}

Bytes Asn1Time::encode() const {
    return Tlv(static_cast<uint8_t>(tag_), Bytes(text_.begin(), text_.end())).encode();
}
