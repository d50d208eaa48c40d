#pragma once

// CMS in the forms other writers use, made from OpenSSL's own, for the tests
// that check another party's signatures. Header-only, for test programs.

#include "common/bytes.h"
#include "pki/der.h"

namespace testsupport {

// The same CMS with its digest and signature algorithms written without
// parameters, as some writers do. Certificates and signed attributes are
// signed bytes and stay as they are.
inline Bytes withoutAlgorithmParameters(const Bytes& cms) {
    const auto bare = [](const Bytes& identifier) {
        return der::encodeSequence({der::decodeSequence(identifier).at(0)});
    };
    const der::ElementList outer = der::decodeSequence(cms);
    der::ElementList signedData = der::decodeSequence(Tlv(outer.at(1)).value());
    der::ElementSet digests;
    for (const Bytes& digest : der::decodeSet(signedData.at(1))) {
        digests.insert(bare(digest));
    }
    signedData[1] = der::encodeSet(digests);
    der::ElementSet signers;
    for (const Bytes& signer : der::decodeSet(signedData.back())) {
        der::ElementList elements = der::decodeSequence(signer);
        const size_t signature = elements.at(3).front() == der::kContext0Constructed ? 4 : 3;
        elements[2] = bare(elements[2]);
        elements[signature] = bare(elements[signature]);
        signers.insert(der::encodeSequence(elements));
    }
    signedData.back() = der::encodeSet(signers);
    return der::encodeSequence(
        {outer[0], der::encodeTagged(0xA0, der::encodeSequence(signedData))});
}

// The same CMS with every signer's identifier naming the issuer as given
// (DER Name), as a writer that re-encodes the name, or one that names none
// (30 00), writes it. The identifier is not signed.
inline Bytes withSignerIssuer(const Bytes& cms, const Bytes& issuer) {
    const der::ElementList outer = der::decodeSequence(cms);
    der::ElementList signedData = der::decodeSequence(Tlv(outer.at(1)).value());
    der::ElementSet signers;
    for (const Bytes& signer : der::decodeSet(signedData.back())) {
        der::ElementList elements = der::decodeSequence(signer);
        const der::ElementList sid = der::decodeSequence(elements.at(1));
        elements[1] = der::encodeSequence({issuer, sid.at(1)});
        signers.insert(der::encodeSequence(elements));
    }
    signedData.back() = der::encodeSet(signers);
    return der::encodeSequence(
        {outer[0], der::encodeTagged(0xA0, der::encodeSequence(signedData))});
}

}  // namespace testsupport
