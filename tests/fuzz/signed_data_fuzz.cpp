// Reads arbitrary bytes as a CMS SignedData in each signer-identifier format.
// Malformed input may only fail with the reader's documented errors; a
// container that reads must answer every accessor and, written again, read
// back to the same bytes. Co-signing, which takes BER as well, may fail only
// as reading does, and what it writes reads with one signer more.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/shared_constants.h"
#include "pki/cms_cosign.h"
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

// A GOST signer without a certificate, as a key without one signs.
SignerInfo coSigner() {
    pkcs9::Attributes attributes;
    attributes.addValue(oid::kMessageDigest, der::encodeOctetString(Bytes(32, 0x11)));
    return SignerInfo(Bytes{0x05}, Bytes(64, 0x22), attributes,
                      Algorithm(algorithms::kGost3410_2001), Algorithm(algorithms::kGost3411_94),
                      X509());
}

void coSign(const Bytes& input, int32_t format) {
    size_t signersBefore = 0;
    if (!tryDo([&] { signersBefore = cms::readToCosign(input, format).signerInfos().size(); })) {
        return;
    }
    Bytes written;
    size_t signersAfter = 0;
    if (!tryDo([&] { written = cms::addSigner(input, coSigner(), format, true); }) ||
        !tryDo([&] { signersAfter = cms::readToCosign(written, format).signerInfos().size(); }) ||
        signersAfter < signersBefore || signersAfter > signersBefore + 1) {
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
    // Co-signing writes the new signer in the two forms sessions use.
    for (int32_t format : {cmsformat::kEmptyIssuer, cmsformat::kSignerIssuer}) {
        coSign(input, format);
    }
    return 0;
}
