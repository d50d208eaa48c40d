#include "pki/pkcs9_attributes.h"

#include <utility>

#include "common/message_catalog.h"

const char* IncorrectPKCS9Attribute::what() const noexcept {
    try {
        return pkcsMessages.text("PKCS-000001");
    } catch (...) {
        return "PKCS-000001";
    }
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
        attributes.insert(der::encodeSequence({der::encodeOid(oid), der::encodeSet(values)}));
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

}  // namespace pkcs9
