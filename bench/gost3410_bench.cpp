// GOST R 34.10-2001 signing and verification on the CryptoPro-A curve: ours
// next to OpenSSL's GOST engine on the same key and digest.

#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <stdexcept>

#include "pki/crypto/gost3410.h"

namespace {

constexpr unsigned kCryptoProA = 1;

// One engine key on CryptoPro-A, its raw private and public key and a digest.
struct Fixture {
    ENGINE* engine = nullptr;
    EVP_PKEY* key = nullptr;
    Bytes privateKey = Bytes(32);
    Bytes publicKey = Bytes(64);
    Bytes digest = Bytes(32, 0x3C);

    Fixture() {
        engine = ENGINE_by_id("gost");
        if (engine == nullptr || ENGINE_init(engine) != 1) {
            throw std::runtime_error("the GOST engine did not load");
        }
        ENGINE_register_pkey_asn1_meths(engine);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, engine);
        if (EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") <= 0 ||
            EVP_PKEY_keygen(ctx, &key) != 1) {
            throw std::runtime_error("engine key generation failed");
        }
        EVP_PKEY_CTX_free(ctx);
        const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key));
        BN_bn2binpad(EC_KEY_get0_private_key(ec), privateKey.data(), 32);
        BIGNUM* x = BN_new();
        BIGNUM* y = BN_new();
        EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y,
                                        nullptr);
        BN_bn2binpad(x, publicKey.data(), 32);
        BN_bn2binpad(y, publicKey.data() + 32, 32);
        BN_free(x);
        BN_free(y);
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_Gost3410Sign(benchmark::State& state) {
    icrypto::Gost3410ECParams params(kCryptoProA);
    icrypto::Prng prng;
    icrypto::Gost3410Signature signer(params, fixture().privateKey, prng);
    for (auto _ : state) {
        benchmark::DoNotOptimize(signer.sign(fixture().digest));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Gost3410Sign);

void BM_Gost3410Verify(benchmark::State& state) {
    icrypto::Gost3410ECParams params(kCryptoProA);
    icrypto::Prng prng;
    icrypto::Gost3410Signature signer(params, fixture().privateKey, prng);
    Bytes signature = signer.sign(fixture().digest);
    icrypto::Gost3410Signature verifier(params, fixture().publicKey);
    for (auto _ : state) {
        if (!verifier.verify(fixture().digest, signature)) {
            state.SkipWithError("signature did not verify");
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Gost3410Verify);

void BM_OpenSSL_Gost3410Sign(benchmark::State& state) {
    Fixture& f = fixture();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.key, f.engine);
    EVP_PKEY_sign_init(ctx);
    Bytes signature(64);
    for (auto _ : state) {
        size_t length = signature.size();
        if (EVP_PKEY_sign(ctx, signature.data(), &length, f.digest.data(), f.digest.size()) != 1) {
            state.SkipWithError("engine signing failed");
        }
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSSL_Gost3410Sign);

void BM_OpenSSL_Gost3410Verify(benchmark::State& state) {
    Fixture& f = fixture();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.key, f.engine);
    EVP_PKEY_sign_init(ctx);
    Bytes signature(64);
    size_t length = signature.size();
    EVP_PKEY_sign(ctx, signature.data(), &length, f.digest.data(), f.digest.size());
    EVP_PKEY_verify_init(ctx);
    for (auto _ : state) {
        if (EVP_PKEY_verify(ctx, signature.data(), length, f.digest.data(), f.digest.size()) != 1) {
            state.SkipWithError("engine verification failed");
        }
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSSL_Gost3410Verify);

}  // namespace

BENCHMARK_MAIN();
