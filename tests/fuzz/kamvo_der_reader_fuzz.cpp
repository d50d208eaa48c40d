// Feeds arbitrary bytes to the module's streaming DER reader, which decides
// on every card signature whether the data may be signed. It must stay
// within the bytes and its answers must agree with each other.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pkcs11-module/operations/der_stream_reader.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kamvo;
    DerStreamReader reader;
    derReaderInit(&reader);
    const std::span<const uint8_t> value(data, size);
    const int32_t result = derReaderFeed(&reader, value);
    check(result == 0 || result == kDerMalformed);
    check(derReaderFeed(&reader, value) == (result == 0 ? kDerFinished : kDerMalformed));
    const bool request = requestKeyComplete(&reader.requestKeyMatcher);
    const bool attributes = signedAttributesComplete(&reader.signedAttributesMatcher);
    // A value is one or the other, and only when it is well-formed.
    check(!(request && attributes));
    check(result == 0 || (!request && !attributes));
    if (request) {
        uint32_t keyLength = 0;
        const uint8_t* key = requestPublicKey(&reader.requestKeyMatcher, &keyLength);
        const uint32_t kind = requestKeyKind(&reader.requestKeyMatcher);
        check(kind <= 3);
        check(kind == 0 ? key == nullptr && keyLength == 0
                        : key != nullptr && keyLength == (kind == 3 ? 128u : 64u));
    }
    if (attributes) {
        check(signedAttributesSeen(&reader.signedAttributesMatcher) == 6);
    }
    return 0;
}
