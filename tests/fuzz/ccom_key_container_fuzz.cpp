// Feeds arbitrary bytes to the Crypto-COM key-container reader (the bytes a
// token keeps). Malformed input may only fail with Asn1DecodingError; a
// container that decodes must encode back to bytes that decode to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pki/der.h"
#include "signer/keystore/ccom_key_container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes input(data, data + size);
    try {
        const ccom::KeyContainer container(input);
        const ccom::KeyContainer again(container.encode());
        if (again != container || again.rand != container.rand) {
            std::abort();
        }
    } catch (const Asn1DecodingError&) {
    }
    return 0;
}
