#pragma once

#include "common/bytes.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost3411.h"

namespace testsupport {

// The GOST R 34.11-94 digest with the CryptoPro parameter set and a zero
// start vector, as the library hashes a document to sign: what a digest
// made in slices or pieces must equal.
inline Bytes gost94CryptoPro(const Bytes& data) {
    const icrypto::Gost28147 cipher(icrypto::kGost3411CryptoProSboxSet);
    icrypto::Gost3411 hash(cipher, Bytes(icrypto::kGost3411DigestSize, 0));
    hash.update(data);
    return hash.final(false);
}

}  // namespace testsupport
