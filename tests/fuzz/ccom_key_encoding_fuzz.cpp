// Feeds arbitrary bytes to the Crypto-COM library's private-key decoders (the
// bytes of a key file or a key-store entry). They may only answer "no key";
// a decoded key must be as long as its kind's keys.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "standins/crypto-com/ccom_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ccom_impl::PseKeys keys =
        ccom_impl::derivePseKeys(Bytes(ccom_impl::kPartSize, 1), Bytes(ccom_impl::kPartSize, 2));
    const Bytes input(data, data + size);
    ccom_impl::KeyKind kind;
    for (const auto& key : {ccom_impl::decodeRaw(keys, input, kind),
                            ccom_impl::decodeWithPassword(keys, input, "password", kind)}) {
        if (key && key->size() != ccom_impl::privateKeySize(kind)) {
            std::abort();
        }
    }
    return 0;
}
