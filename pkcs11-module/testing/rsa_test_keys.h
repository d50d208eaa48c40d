#pragma once

// RSA keys made by OpenSSL for the core's tests and benchmarks: OpenSSL signs
// and encrypts, the core verifies and decrypts.

// The GOST engine peer shares the test program and uses the engine calls.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include "pki/testing/openssl_test_support.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kamvo::rsapeer {

using icrypto::testing::PkeyCtx;
using icrypto::testing::PkeyFree;

struct RsaTestKey {
    std::shared_ptr<EVP_PKEY> key;
    uint32_t bits = 0;
    uint32_t exponent = 0;
    std::vector<uint8_t> modulus;          // k bytes, big-endian
    std::vector<uint8_t> privateExponent;  // k bytes, big-endian
    // The CRT numbers, each as long as half the modulus rounded up.
    std::vector<uint8_t> prime1, prime2, exponent1, exponent2, coefficient;
};

inline std::vector<uint8_t> keyNumber(EVP_PKEY* key, const char* name, size_t length) {
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1) {
        throw std::runtime_error("OpenSSL keeps no such RSA number");
    }
    std::vector<uint8_t> bytes(length);
    BN_bn2binpad(number, bytes.data(), static_cast<int>(length));
    BN_clear_free(number);
    return bytes;
}

// One key per size and exponent for the whole run: making them is the slow
// part of the tests.
inline const RsaTestKey& rsaTestKey(uint32_t bits, uint32_t exponent) {
    static std::map<std::pair<uint32_t, uint32_t>, RsaTestKey> keys;
    auto found = keys.find({bits, exponent});
    if (found != keys.end()) {
        return found->second;
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    EVP_PKEY* made = nullptr;
    const bool ok = EVP_PKEY_keygen_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) == 1 &&
                    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e) == 1 &&
                    EVP_PKEY_keygen(ctx.get(), &made) == 1;
    BN_free(e);
    if (!ok) {
        throw std::runtime_error("OpenSSL made no RSA key");
    }
    RsaTestKey key;
    key.key.reset(made, PkeyFree{});
    key.bits = bits;
    key.exponent = exponent;
    const size_t k = (bits + 7) / 8;
    key.modulus = keyNumber(made, OSSL_PKEY_PARAM_RSA_N, k);
    key.privateExponent = keyNumber(made, OSSL_PKEY_PARAM_RSA_D, k);
    const size_t half = (k + 1) / 2;
    key.prime1 = keyNumber(made, OSSL_PKEY_PARAM_RSA_FACTOR1, half);
    key.prime2 = keyNumber(made, OSSL_PKEY_PARAM_RSA_FACTOR2, half);
    key.exponent1 = keyNumber(made, OSSL_PKEY_PARAM_RSA_EXPONENT1, half);
    key.exponent2 = keyNumber(made, OSSL_PKEY_PARAM_RSA_EXPONENT2, half);
    key.coefficient = keyNumber(made, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half);
    return keys.emplace(std::make_pair(bits, exponent), std::move(key)).first->second;
}

// One of OpenSSL's sign or encrypt calls, asked for the length first.
using PkeyOperation = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

inline std::vector<uint8_t> runTwice(EVP_PKEY_CTX* ctx, PkeyOperation operation,
                                     const std::vector<uint8_t>& input) {
    size_t length = 0;
    if (operation(ctx, nullptr, &length, input.data(), input.size()) != 1) {
        throw std::runtime_error("OpenSSL refuses the RSA operation");
    }
    std::vector<uint8_t> output(length);
    if (operation(ctx, output.data(), &length, input.data(), input.size()) != 1) {
        throw std::runtime_error("OpenSSL failed the RSA operation");
    }
    output.resize(length);
    return output;
}

// A PKCS#1 v1.5 signature over a digest; md null signs the bytes as given.
inline std::vector<uint8_t> opensslSign(const RsaTestKey& key, const EVP_MD* md,
                                        const std::vector<uint8_t>& digest,
                                        int padding = RSA_PKCS1_PADDING) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.key.get(), nullptr));
    if (EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
        (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)) {
        throw std::runtime_error("OpenSSL cannot sign");
    }
    return runTwice(ctx.get(), EVP_PKEY_sign, digest);
}

// The private operation on a whole k-byte block, for blocks of any form.
inline std::vector<uint8_t> opensslRawSign(const RsaTestKey& key,
                                           const std::vector<uint8_t>& block) {
    return opensslSign(key, nullptr, block, RSA_NO_PADDING);
}

// Encryption with PKCS#1 v1.5 padding (oaepMd null), OAEP under oaepMd (the
// same hash for MGF1, empty label), or none at all (raw, a k-byte block).
inline std::vector<uint8_t> opensslEncrypt(const RsaTestKey& key, int padding, const EVP_MD* oaepMd,
                                           const std::vector<uint8_t>& message) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.key.get(), nullptr));
    if (EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
        (oaepMd != nullptr && (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), oaepMd) != 1 ||
                               EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), oaepMd) != 1))) {
        throw std::runtime_error("OpenSSL cannot encrypt");
    }
    return runTwice(ctx.get(), EVP_PKEY_encrypt, message);
}

}  // namespace kamvo::rsapeer
