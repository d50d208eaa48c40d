#pragma once

// An attribute template that owns its values, so the pointers handed to a
// module stay valid for the whole call. Numbers (classes, key types,
// categories, bit counts) are CK_ULONG-sized, as the module reads them.

#include <p11-kit/pkcs11.h>

#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"

namespace pkcs11 {

class Template {
public:
    Template() = default;

    Template& addBool(CK_ATTRIBUTE_TYPE type, bool value);
    Template& addNumber(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    Template& addBytes(CK_ATTRIBUTE_TYPE type, Bytes value);
    Template& addText(CK_ATTRIBUTE_TYPE type, std::string_view value);
    // Appends every attribute of the other template.
    Template& append(const Template& other);
    // Drops the attribute added last (no-op when empty).
    void dropLast();

    bool empty() const noexcept { return values_.empty(); }
    size_t size() const noexcept { return values_.size(); }

    // The attributes as the module takes them; the pointers refer into this
    // template and stay valid until it is changed or destroyed.
    std::vector<CK_ATTRIBUTE> attributes() const;

private:
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> values_;
};

// A CK_ULONG value as the bytes a module keeps it in.
Bytes numberBytes(CK_ULONG value);

}  // namespace pkcs11
