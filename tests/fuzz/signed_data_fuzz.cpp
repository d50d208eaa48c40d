// Reads arbitrary bytes as a CMS SignedData in each signer-identifier format.
// Malformed input may only fail with the reader's documented errors; a
// container that reads must answer every accessor and, written again, read
// back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pki/cms_signed_data.h"
#include "pki/x509_errors.h"

namespace {

template <typename Action>
bool tryDo(Action action) {
    try {
        action();
        return true;
    } catch (const ParseCmsContainerError&) {
    } catch (const Asn1DecodingError&) {
    } catch (const UnknownAlgorithm&) {
    } catch (const UnsupportedAlgorithm&) {
    } catch (const IncorrectPKCS9Attribute&) {
    } catch (const pkcs9::SingleValuedException&) {
    } catch (const X509ParseError&) {  // a signer's certificate that is no certificate
    }
    return false;
}

void readAndWrite(const Bytes& input, int32_t format) {
    Bytes written;
    const bool readable = tryDo([&] {
        const SignedData signedData(input, format);
        signedData.content();
        signedData.contentType();
        for (const SignerInfo& signer : signedData.signerInfos()) {
            signer.signature(true);
            signer.messageDigest();
        }
        written = signedData.encode(true);
    });
    if (!readable) {
        return;
    }
    // What we wrote we must read, and writing it again changes nothing.
    Bytes again;
    if (!tryDo([&] { again = SignedData(written, format).encode(true); }) || again != written) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const Bytes input(data, data + size);
    for (int32_t format : {cmsformat::kEmptyIssuer, cmsformat::kSignerIssuer,
                           cmsformat::kCertificateIssuerAndSerial}) {
        readAndWrite(input, format);
    }
    return 0;
}
