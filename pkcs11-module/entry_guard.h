#pragma once

#include <p11-kit/pkcs11.h>

#include <new>

// No exception crosses an entry point of the module: what the standard
// library throws (out of memory above all) becomes a CKR value here.
namespace kamvo {

template <typename Body>
CK_RV guardEntry(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

}  // namespace kamvo
