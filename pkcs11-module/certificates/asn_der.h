#pragma once

#include <cstdint>
#include <vector>

#include "constr_TYPE.h"
#include "der_encoder.h"

// The DER of a value of the module's asn1c types.
namespace kamvo {

// Empty when the value does not encode.
inline std::vector<uint8_t> derOf(asn_TYPE_descriptor_t* type, void* value) {
    const asn_enc_rval_t size = der_encode(type, value, nullptr, nullptr);
    if (size.encoded <= 0) {
        return {};
    }
    std::vector<uint8_t> out(static_cast<size_t>(size.encoded));
    const asn_enc_rval_t written = der_encode_to_buffer(type, value, out.data(), out.size());
    return written.encoded == size.encoded ? out : std::vector<uint8_t>{};
}

}  // namespace kamvo
