#pragma once

// GOST R 34.10-2012 keys of the module checked by OpenSSL's GOST engine: a
// SubjectPublicKeyInfo made from a public key's CKA_VALUE and parameter
// set, and the engine's own verification and signing over a digest.

#include <openssl/bn.h>
#include <openssl/x509.h>

#include <memory>

#include "common/bytes.h"
#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "pkcs11-module/testing/der_build_test_support.h"
#include "pki/crypto/gost_engine_peer.h"

namespace kamvo::testing {

inline Bytes bigEndianBytes(const BIGNUM* number, size_t size) {
    Bytes out(size);
    BN_bn2binpad(number, out.data(), static_cast<int>(size));
    return out;
}

// value: X ‖ Y little-endian (64 or 128 bytes); paramSet: the DER OID.
inline Bytes gostSubjectPublicKeyInfo(const Bytes& value, const Bytes& paramSet) {
    const bool is512 = value.size() == 128;
    const Bytes algorithm = is512 ? oid::Der(oid::kGost3410_2012_512).bytes()
                                  : oid::Der(oid::kGost3410_2012_256).bytes();
    const Bytes digest = is512 ? oid::Der(oid::kGost3411_2012_512).bytes()
                               : oid::Der(oid::kGost3411_2012_256).bytes();
    const Bytes identifier =
        derTlv(0x30, joined({algorithm, derTlv(0x30, joined({paramSet, digest}))}));
    const Bytes key = derTlv(0x03, joined({Bytes{0x00}, derTlv(0x04, value)}));
    return derTlv(0x30, joined({identifier, key}));
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

inline Pkey engineKey(const Bytes& spki) {
    gostpeer::engine();
    const uint8_t* p = spki.data();
    return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
}

// digest as the engine's hash leaves it; signature s ‖ r as C_Sign gives it.
inline bool engineVerifies(const Bytes& value, const Bytes& paramSet, const Bytes& digest,
                           const Bytes& signature) {
    Pkey key = engineKey(gostSubjectPublicKeyInfo(value, paramSet));
    if (!key) {
        return false;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), gostpeer::engine());
    const bool ok =
        ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
        EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

}  // namespace kamvo::testing
