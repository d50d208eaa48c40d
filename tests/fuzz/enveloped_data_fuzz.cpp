// Reads arbitrary bytes as a CMS EnvelopedData. Malformed input may only fail
// with the reader's documented errors; a container that reads, written again,
// must read back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pki/cms_enveloped_data.h"
#include "pki/der.h"
#include "pki/x509_errors.h"

namespace {

template <typename Action>
bool tryDo(Action action) {
    try {
        action();
        return true;
    } catch (const ParseCmsContainerError&) {
    } catch (const Asn1DecodingError&) {
    } catch (const UnsupportedAlgorithm&) {
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const Bytes input(data, data + size);
    Bytes written;
    if (!tryDo([&] { written = EnvelopedData(input).encode(); })) {
        return 0;
    }
    Bytes again;
    if (!tryDo([&] { again = EnvelopedData(written).encode(); }) || again != written) {
        std::abort();
    }
    return 0;
}
