#pragma once

// A small v3 certificate for the unit tests of the formats that carry
// certificates: the accessors read it, nothing checks its signature.

#include <numeric>
#include <string_view>

#include "common/algorithm_entries.h"
#include "common/hex.h"
#include "common/shared_constants.h"
#include "pki/algorithm.h"
#include "pki/der.h"
#include "pki/x509.h"

namespace testcertificate {

// Bytes 1, 2, 3, … of the given size: recognisable filler for keys and
// signatures that nothing checks.
inline Bytes counting(size_t size) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), 1);
    return bytes;
}

inline Bytes commonNameOnly(std::string_view commonName) {
    return der::encodeSequence({der::encodeSet({der::encodeSequence(
        {der::encodeOid(oid::kCommonName), der::encodeUtf8String(commonName)})})});
}

// A GOST R 34.10-2001 key (CryptoPro-A) signed with GOST R 34.10-2001/
// GOST R 34.11-94, or with rsa an RSA key signed with SHA-256 with RSA.
inline X509 make(const Bytes& serial, std::string_view issuer, bool rsa = false) {
    const Bytes filler = counting(65);
    const Bytes keyInfo =
        rsa ? der::encodeSequence(
                  {Algorithm(algorithms::kRsaEncryption).encode(),
                   der::encodeBitString(
                       der::encodeSequence({der::encodeInteger(filler), der::encodeInteger(65537)}),
                       0)})
            : der::encodeSequence(
                  {der::encodeSequence(
                       {der::encodeOid(algorithms::kGost3410_2001.oid),
                        der::encodeSequence({der::encodeOid(oid::kGost3410_2001CryptoProAParamSet),
                                             der::encodeOid(oid::kGost3411_94CryptoProParamSet)})}),
                   der::encodeBitString(
                       der::encodeOctetString(Bytes(filler.begin(), filler.begin() + 64)), 0)});
    const Bytes signatureAlgorithm =
        Algorithm(rsa ? algorithms::kSha256WithRsa : algorithms::kGost3410_2001WithGost3411_94)
            .encode();
    const Bytes tbs = der::encodeSequence(
        {der::encodeTagged(0xA0, der::encodeInteger(2)), der::encodeInteger(serial),
         signatureAlgorithm, commonNameOnly(issuer),
         der::encodeSequence(
             {der::encodeTagged(0x17, utils::fromHex("3235303130313030303030305A")),
              der::encodeTagged(0x17, utils::fromHex("3335303130313030303030305A"))}),
         commonNameOnly("Signer"), keyInfo, der::encodeTagged(0xA3, der::encodeSequence({}))});
    return X509(
        der::encodeSequence({tbs, signatureAlgorithm, der::encodeBitString(Bytes(64, 0x5A), 0)}));
}

}  // namespace testcertificate
