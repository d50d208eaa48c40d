#pragma once

#include <cstddef>
#include <cstdint>

#include "pkcs11-module/core/status.h"

// The numbers of the crypto core: one counter numbers the keys of the key
// registry and every service object, so that the key numbers applications
// read (CKA_OBJECT_ID) run as they always have.
namespace kamvo {

using CryptoHandle = uint32_t;

// The next number; numbers start at 1 and are never reused.
CryptoHandle takeHandleNumber();

// Writes value into length bytes; with 0 it is the wipe that the compiler
// may not drop. Returns 0.
uint32_t fillBuffer(void* buffer, uint8_t value, size_t length);

// What every service object of the core (digest, cipher, MAC, public key,
// random generator) is: it takes its number when it is made and is owned by
// whoever made it, a session's operation as a rule.
class ServiceObject {
public:
    ServiceObject() : number_(takeHandleNumber()) {}
    ServiceObject(const ServiceObject&) = delete;
    ServiceObject& operator=(const ServiceObject&) = delete;
    virtual ~ServiceObject() = default;

    CryptoHandle number() const { return number_; }

private:
    CryptoHandle number_;
};

}  // namespace kamvo
