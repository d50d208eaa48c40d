// Feeds arbitrary bytes to the certification-request reader and its
// accessors, and to the PEM unwrapping. Malformed input may only fail with
// the request's documented errors; a request that parses must write itself
// out so that it parses again to the same parts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "pki/der.h"
#include "pki/key_usage.h"
#include "pki/pkcs10.h"
#include "pki/x509_errors.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

template <typename Read>
void tryRead(Read read) {
    try {
        read();
    } catch (const ParsePkcs10Error&) {
    } catch (const Asn1DecodingError&) {
    } catch (const UnknownAlgorithm&) {
    } catch (const UnknownPublicKeyType&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const Bytes input(data, data + size);

    std::optional<Pkcs10> request;
    tryRead([&] { request.emplace(input); });
    if (request) {
        const Pkcs10 again(request->encode());
        check(again.infoElements() == request->infoElements());
        check(again.signatureAlgorithmOid() == request->signatureAlgorithmOid());
        check(again.signature() == request->signature());
        check(Pkcs10(findSignAlgorithmByOid(request->signatureAlgorithmOid()),
                     request->requestInfo(), request->signature())
                  .encode() == request->encode());
        tryRead([&] {
            // A subject that reads writes out to a Name that reads the same.
            const SubjectDN subject = request->subject();
            check(SubjectDNParser(SubjectDN{}).parse(SubjectDNParser(subject).encode()) == subject);
        });
        tryRead([&] { request->publicKeyInfo(); });
        tryRead([&] { request->extensions(); });
    }

    tryRead([&] { der::getKeyUsage(input); });
    if (pkcs10::isPem(input)) {
        try {
            pkcs10::pem_to_x509(input);
        } catch (const std::invalid_argument&) {
        }
    } else {
        try {
            pkcs10::pem_to_x509(input);
            check(false);
        } catch (const std::invalid_argument&) {
        }
    }
    return 0;
}
