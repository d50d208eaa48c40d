// The PKCS#11 module's crypto core side by side with OpenSSL on the same
// data in one run: BM_<Operation> goes through the core's services,
// BM_OpenSSL_<Operation> through OpenSSL (GOST through its GOST engine).
// Each runs on 16 KiB and 1 MiB; compare bytes_per_second.

#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <random>

#include "bench/bench_data.h"
#include "pkcs11-module/core/cipher_service.h"
#include "pkcs11-module/core/digest_service.h"
#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/rsa_context.h"
#include "pkcs11-module/core/rsa_test_keys.h"
#include "pki/crypto/gost_engine_peer.h"

namespace {

using namespace kamvo;

using benchdata::randomBytes;

const Bytes& data() {
    static const Bytes bytes = randomBytes(1 << 20, 1);
    return bytes;
}

const Bytes& key() {
    static const Bytes bytes = randomBytes(32, 2);
    return bytes;
}

const Bytes& iv() {
    static const Bytes bytes = randomBytes(32, 3);
    return bytes;
}

size_t sizeOf(const benchmark::State& state) {
    return static_cast<size_t>(state.range(0));
}

void setThroughput(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(sizeOf(state)));
}

bool requireEngine(benchmark::State& state) {
    if (gostpeer::engine() == nullptr) {
        state.SkipWithError("the OpenSSL GOST engine does not load");
        return false;
    }
    return true;
}

// ---- digests ----

void digestOurs(benchmark::State& state, uint32_t id, uint32_t parameter) {
    CryptoHandle* handle = digestCreate();
    const uint8_t start[32] = {};
    if (digestInit(handle, id, parameter, start, 32) != kCoreOk) {
        state.SkipWithError("digestInit");
        digestDestroy(handle);
        return;
    }
    uint8_t out[kDigestMaxSize];
    uint32_t length = 0;
    for (auto _ : state) {
        digestUpdate(handle, data().data(), static_cast<uint32_t>(sizeOf(state)));
        digestFinal(handle, out, &length);
        benchmark::DoNotOptimize(out);
    }
    digestDestroy(handle);
    setThroughput(state);
}

void digestOpenSsl(benchmark::State& state, const EVP_MD* md) {
    if (md == nullptr) {
        state.SkipWithError("no such digest");
        return;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data().data(), sizeOf(state));
        EVP_DigestFinal_ex(ctx, out, &length);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    setThroughput(state);
}

const EVP_MD* engineDigest(benchmark::State& state, int nid) {
    return requireEngine(state) ? ENGINE_get_digest(gostpeer::engine(), nid) : nullptr;
}

#define KAMVO_DIGEST_BENCH(name, id, parameter, openssl) \
    void BM_##name(benchmark::State& state) {            \
        digestOurs(state, id, parameter);                \
    }                                                    \
    BENCHMARK(BM_##name)->Arg(16 << 10)->Arg(1 << 20);   \
    void BM_OpenSSL_##name(benchmark::State& state) {    \
        digestOpenSsl(state, openssl);                   \
    }                                                    \
    BENCHMARK(BM_OpenSSL_##name)->Arg(16 << 10)->Arg(1 << 20);

KAMVO_DIGEST_BENCH(Streebog256, kHashGost3411_2012, kGost3411_2012_256,
                   engineDigest(state, NID_id_GostR3411_2012_256))
KAMVO_DIGEST_BENCH(Streebog512, kHashGost3411_2012, kGost3411_2012_512,
                   engineDigest(state, NID_id_GostR3411_2012_512))
// The CryptoPro parameter set, as the engine's md_gost94.
KAMVO_DIGEST_BENCH(Gost3411_94, kHashGost3411_94, 7, engineDigest(state, NID_id_GostR3411_94))
KAMVO_DIGEST_BENCH(Sha1, kHashSha1, 0, EVP_sha1())
KAMVO_DIGEST_BENCH(Sha256, kHashSha256, 0, EVP_sha256())
KAMVO_DIGEST_BENCH(Sha512, kHashSha512, 0, EVP_sha512())
KAMVO_DIGEST_BENCH(Md5, kHashMd5, 0, EVP_md5())
KAMVO_DIGEST_BENCH(Sha3_256, kHashSha3, kSha3_256, EVP_sha3_256())
#undef KAMVO_DIGEST_BENCH

// ---- RSA-2048 PKCS#1 v1.5 verification (SHA-256), one signature per
// iteration; the key is loaded once ----

struct RsaBenchInput {
    const rsapeer::RsaTestKey& key = rsapeer::rsaTestKey(2048, 65537);
    Bytes digest = randomBytes(32, 4);
    Bytes signature = rsapeer::opensslSign(key, EVP_sha256(), digest);
};

const RsaBenchInput& rsaInput() {
    static const RsaBenchInput input;
    return input;
}

void BM_RsaVerify2048(benchmark::State& state) {
    const RsaBenchInput& input = rsaInput();
    RsaContext* rsa = rsaNew();
    rsaInit(rsa, 2048, 65537, nullptr, input.key.modulus.data());
    for (auto _ : state) {
        if (rsaVerify(rsa, kRsaHashSha256, input.digest.data(), 32, input.signature.data()) !=
            kCoreOk) {
            state.SkipWithError("the signature does not verify");
            break;
        }
    }
    rsaFree(rsa);
}
BENCHMARK(BM_RsaVerify2048);

void BM_OpenSSL_RsaVerify2048(benchmark::State& state) {
    const RsaBenchInput& input = rsaInput();
    rsapeer::PkeyCtx ctx(EVP_PKEY_CTX_new(input.key.key.get(), nullptr));
    EVP_PKEY_verify_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    for (auto _ : state) {
        if (EVP_PKEY_verify(ctx.get(), input.signature.data(), input.signature.size(),
                            input.digest.data(), input.digest.size()) != 1) {
            state.SkipWithError("the signature does not verify");
            break;
        }
    }
}
BENCHMARK(BM_OpenSSL_RsaVerify2048);

// ---- ciphers through the cipher service ----

// Keys are imported with the counter off, so long runs are not stopped at
// the GOST data limits and GOST 28147-89 meshes its key as the engine does.
void cipherOurs(benchmark::State& state, uint32_t cipher, uint32_t mode, uint8_t keyType,
                uint32_t keyLength, uint32_t ivLength) {
    CryptoHandle keyHandle = 0;
    cryptoKeyImport(key().data(), keyLength, keyType, 0, &keyHandle);
    cryptoKeyDisableCounter(keyHandle);
    CryptoHandle* handle = cipherCreate();
    if (cipherInit(handle, cipher, 3, mode, keyHandle, ivLength ? iv().data() : nullptr, ivLength,
                   0, nullptr, 0) != kCoreOk) {
        state.SkipWithError("cipherInit");
    } else {
        Bytes out(sizeOf(state));
        for (auto _ : state) {
            uint32_t length = 0;
            cipherEncrypt(handle, data().data(), static_cast<uint32_t>(sizeOf(state)), out.data(),
                          &length);
            benchmark::DoNotOptimize(out.data());
        }
        setThroughput(state);
    }
    cipherDestroy(handle);
    cryptoKeyDestroy(keyHandle);
}

void cipherOpenSsl(benchmark::State& state, const EVP_CIPHER* cipher, ENGINE* engine) {
    if (cipher == nullptr) {
        state.SkipWithError("no such cipher");
        return;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, engine, key().data(), iv().data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(sizeOf(state) + 64);
    for (auto _ : state) {
        int length = 0;
        EVP_EncryptUpdate(ctx, out.data(), &length, data().data(), static_cast<int>(sizeOf(state)));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    setThroughput(state);
}

void engineCipher(benchmark::State& state, int nid) {
    if (!requireEngine(state)) {
        return;
    }
    gostpeer::setCipherParams("1.2.643.2.2.31.1");
    cipherOpenSsl(state, ENGINE_get_cipher(gostpeer::engine(), nid), gostpeer::engine());
}

#define KAMVO_CIPHER_BENCH(name, cipher, mode, keyType, keyLength, ivLength, openssl) \
    void BM_##name(benchmark::State& state) {                                         \
        cipherOurs(state, cipher, mode, keyType, keyLength, ivLength);                \
    }                                                                                 \
    BENCHMARK(BM_##name)->Arg(16 << 10)->Arg(1 << 20);                                \
    void BM_OpenSSL_##name(benchmark::State& state) {                                 \
        openssl;                                                                      \
    }                                                                                 \
    BENCHMARK(BM_OpenSSL_##name)->Arg(16 << 10)->Arg(1 << 20);

KAMVO_CIPHER_BENCH(KuznyechikEcb, kCipherKuznyechik, kModeEcb, kKeyKuznyechik, 32, 0,
                   engineCipher(state, NID_grasshopper_ecb))
KAMVO_CIPHER_BENCH(KuznyechikCtr, kCipherKuznyechik, kModeCtr, kKeyKuznyechik, 32, 8,
                   engineCipher(state, NID_grasshopper_ctr))
KAMVO_CIPHER_BENCH(MagmaCtr, kCipherMagma, kModeCtr, kKeyMagma, 32, 4,
                   engineCipher(state, NID_magma_ctr))
KAMVO_CIPHER_BENCH(Gost28147Ctr, kCipherGost28147, kModeCtr, kKeyGost28147, 32, 8,
                   engineCipher(state, NID_gost89_cnt))
KAMVO_CIPHER_BENCH(Gost28147Cfb, kCipherGost28147, kModeCfb, kKeyGost28147, 32, 8,
                   engineCipher(state, NID_id_Gost28147_89))
KAMVO_CIPHER_BENCH(Aes128Cbc, kCipherAes128, kModeCbc, kKeyAes128, 16, 16,
                   cipherOpenSsl(state, EVP_aes_128_cbc(), nullptr))
KAMVO_CIPHER_BENCH(Aes256Ctr, kCipherAes256, kModeCtr, kKeyAes256, 32, 16,
                   cipherOpenSsl(state, EVP_aes_256_ctr(), nullptr))
KAMVO_CIPHER_BENCH(Des3Cbc, kCipherDes3, kModeCbc, kKeyDes3, 24, 8,
                   cipherOpenSsl(state, EVP_des_ede3_cbc(), nullptr))
#undef KAMVO_CIPHER_BENCH

}  // namespace

BENCHMARK_MAIN();
