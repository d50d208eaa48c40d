/*
 * Builds an attribute list in insertion order, with each value held as owned bytes, and lays it
 * out as the pointer-and-length array that PKCS#11 calls take. The add calls return the template
 * itself so that they chain, and a repeated type is kept as a second entry. The array borrows the
 * stored bytes, so the template has to outlive its use.
 */
#include "signer/pkcs11/pkcs11_template.h"

#include <cstring>

namespace pkcs11 {

Bytes numberBytes(CK_ULONG value) {
    Bytes bytes(sizeof(value));
    // Copies the host's own width and byte order: with an eight-byte little-endian CK_ULONG, 3
    // becomes 03 followed by seven zero bytes.
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

Template& Template::addBool(CK_ATTRIBUTE_TYPE type, bool value) {
    values_.emplace_back(type, Bytes{static_cast<uint8_t>(value ? CK_TRUE : CK_FALSE)});
    return *this;
}

Template& Template::addNumber(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    values_.emplace_back(type, numberBytes(value));
    return *this;
}

Template& Template::addBytes(CK_ATTRIBUTE_TYPE type, Bytes value) {
    values_.emplace_back(type, std::move(value));
    return *this;
}

Template& Template::addText(CK_ATTRIBUTE_TYPE type, std::string_view value) {
    values_.emplace_back(type, Bytes(value.begin(), value.end()));
    return *this;
}

Template& Template::append(const Template& other) {
    values_.insert(values_.end(), other.values_.begin(), other.values_.end());
    return *this;
}

void Template::dropLast() {
    if (!values_.empty()) {
        values_.pop_back();
    }
}

std::vector<CK_ATTRIBUTE> Template::attributes() const {
    std::vector<CK_ATTRIBUTE> attributes;
    attributes.reserve(values_.size());
    for (const auto& [type, value] : values_) {
        // Modules read template values; the const is the standard's omission.
        attributes.push_back({type, value.empty() ? nullptr : const_cast<uint8_t*>(value.data()),
                              static_cast<CK_ULONG>(value.size())});
    }
    return attributes;
}

}  // namespace pkcs11
