// Feeds arbitrary text to the PEM readers. Input that is not PEM may only fail
// with std::invalid_argument; whatever converts must convert back the same way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "pki/pem.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const Bytes input(data, data + size);
    const bool certificate = isPemCertificate(input);
    isPemCrl(input);

    try {
        const Bytes der = pemToDerCertificate(input);
        check(certificate);
        if (!isPemCertificate(der)) {
            check(pemToDerCertificate(derToPemCertificate(der)) == der);
        }
    } catch (const std::invalid_argument&) {
    }
    try {
        pemToDerCrl(input);
    } catch (const std::invalid_argument&) {
    }

    // Any bytes without the armour wrap and unwrap to themselves.
    const Bytes pem = derToPemCertificate(input);
    check(isPemCertificate(pem));
    if (!certificate) {
        check(pemToDerCertificate(pem) == input);
    } else {
        check(pem == input);
    }
    return 0;
}
