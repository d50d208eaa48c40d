// Feeds arbitrary bytes to every certificate accessor. Malformed input may
// only fail with the errors the accessors document; the accessors that answer
// "not available" with an empty value, and the lenient key reader, must not
// throw at all.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "pki/der.h"
#include "pki/public_key.h"
#include "pki/subject_dn.h"
#include "pki/x509.h"
#include "pki/x509_errors.h"

namespace {

template <typename Read>
void tryRead(Read read) {
    try {
        read();
    } catch (const X509ParseError&) {
    } catch (const Asn1DecodingError&) {
    } catch (const UnknownAlgorithm&) {
    } catch (const ParsePkcs10Error&) {
    } catch (const std::out_of_range&) {      // a missing position inside an element
    } catch (const std::invalid_argument&) {  // a validity time of neither form
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const Bytes input(data, data + size);
    const X509 certificate(input);

    // These four never throw.
    certificate.serial();
    certificate.algorithm();
    certificate.issuerName();
    certificate.subjectName();
    certificate.version();

    tryRead([&] { certificate.certInfo(); });
    tryRead([&] { certificate.tbsVersion(); });
    tryRead([&] { certificate.issuer(); });
    tryRead([&] { SubjectDNParser(SubjectDN{}).parse(certificate.subject()); });
    tryRead([&] { certificate.validityPeriod(); });
    tryRead([&] { certificate.signAlgorithm(); });
    tryRead([&] { certificate.gost3410ParamsOid(); });
    tryRead([&] { certificate.gost3410ParamsName(); });
    tryRead([&] { certificate.gostPublicKey(0); });
    tryRead([&] { certificate.gostPublicKey(1); });
    tryRead([&] { certificate.rsaPublicKey(); });
    tryRead([&] { certificate.publicKey(1); });
    tryRead([&] { certificate.signature(); });
    tryRead([&] {
        for (const Bytes& part : certificate.keyInfo()) {
            PublicKeyInfo{part};
        }
        PublicKeyInfo{der::decodeSequence(certificate.certInfo().at(6))[0]};
    });
    PublicKeyInfo{input};
    return 0;
}
