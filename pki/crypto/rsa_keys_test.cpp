#include "pki/crypto/rsa_keys.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "common/bytes.h"
#include "pki/testing/openssl_test_support.h"

namespace rsa_keys_test {

namespace {

using icrypto::Pkcs1Digest;
using icrypto::testing::Pkey;
using icrypto::testing::PkeyCtx;

// OpenSSL's private key of the same numbers (without the CRT values): its
// PKCS#1 v1.5 signatures are the reference, as the scheme is deterministic.
Pkey openSslKey(const icrypto::RsaKeyPair& pair) {
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    BIGNUM* n = BN_bin2bn(pair.modulus.data(), static_cast<int>(pair.modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(pair.publicExponent.data(), static_cast<int>(pair.publicExponent.size()),
                          nullptr);
    BIGNUM* d = BN_bin2bn(pair.privateExponent.data(),
                          static_cast<int>(pair.privateExponent.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, d);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    BN_clear_free(d);
    return Pkey(made);
}

Bytes openSslSignature(const Pkey& key, const EVP_MD* md, const Bytes& digest) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    EVP_PKEY_sign_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), md);
    size_t length = 0;
    EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size());
    Bytes signature(length);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) != 1) {
        return {};
    }
    signature.resize(length);
    return signature;
}

TEST(RsaKeys, SignaturesOfNewKeysAreOpenSslsAndVerify) {
    struct Case {
        Pkcs1Digest kind;
        const EVP_MD* md;
        size_t digestSize;
    };
    const Case cases[] = {{Pkcs1Digest::sha1, EVP_sha1(), 20},
                          {Pkcs1Digest::sha256, EVP_sha256(), 32},
                          {Pkcs1Digest::sha512, EVP_sha512(), 64}};
    for (const unsigned bits : {1024u, 2048u}) {
        const auto pair = icrypto::generateRsaKeyPair(bits);
        ASSERT_EQ(pair.modulus.size(), bits / 8);
        EXPECT_GE(pair.modulus.front(), 0x80) << "exactly " << bits << " bits";
        EXPECT_EQ(pair.publicExponent, (Bytes{0x01, 0x00, 0x01}));
        const Pkey reference = openSslKey(pair);
        ASSERT_TRUE(reference);
        for (const Case& c : cases) {
            const Bytes digest(c.digestSize, static_cast<uint8_t>(bits + c.digestSize));
            const auto signature =
                icrypto::pkcs1v15Sign(pair.modulus, pair.privateExponent, c.kind, digest);
            ASSERT_TRUE(signature) << bits << " " << c.digestSize;
            EXPECT_EQ(*signature, openSslSignature(reference, c.md, digest))
                << bits << " " << c.digestSize;
            EXPECT_TRUE(icrypto::pkcs1v15Verify(pair.modulus, pair.publicExponent, c.kind, digest,
                                                *signature));
        }
    }
}

TEST(RsaKeys, SizesAndDigestsThatDoNotFitAreRefused) {
    for (const unsigned bits : {512u, 1000u, 8192u}) {
        EXPECT_THROW(icrypto::generateRsaKeyPair(bits), std::invalid_argument) << bits;
    }
    EXPECT_THROW(icrypto::generateRsaKeyPair(1024, 4), std::invalid_argument);
    const auto pair = icrypto::generateRsaKeyPair(1024);
    EXPECT_FALSE(icrypto::pkcs1v15Sign(pair.modulus, pair.privateExponent, Pkcs1Digest::sha256,
                                       Bytes(20, 1)));
    // A 64-byte modulus has no room for a SHA-512 DigestInfo and its padding.
    const Bytes shortModulus(pair.modulus.begin(), pair.modulus.begin() + 64);
    EXPECT_FALSE(icrypto::pkcs1v15Sign(shortModulus, pair.privateExponent, Pkcs1Digest::sha512,
                                       Bytes(64, 1)));
}

}  // namespace

}  // namespace rsa_keys_test
