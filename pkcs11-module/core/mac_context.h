#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pkcs11-module/core/status.h"

namespace kamvo {

// One keyed MAC in progress, whichever cipher or hash computes it; keyed
// when it is made.
class MacContext {
public:
    virtual ~MacContext() = default;
    virtual Status update(std::span<const uint8_t> data) = 0;
    // Writes length() bytes; kCoreBadHandle when mac is missing or shorter.
    virtual Status final(std::span<uint8_t> mac) = 0;
    virtual uint32_t length() const = 0;
};

}  // namespace kamvo
