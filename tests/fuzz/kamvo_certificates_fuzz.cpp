// Feeds DER to the Kamvo module's certificate and revocation-list decoders
// (asn1c types) and, for a certificate that decodes, its signature check
// with its own key: nothing may read outside the input, whatever it holds.

#include <cstddef>
#include <cstdint>

#include "pkcs11-module/certificates/certificate_chain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const auto certificate = kamvo::decodeCertificate(data, size)) {
        kamvo::verifyCertificateWith(*certificate, *certificate);
        kamvo::verifyChain({certificate}, {certificate}, {}, 1700000000);
    }
    kamvo::decodeRevocationList(data, size);
    return 0;
}
