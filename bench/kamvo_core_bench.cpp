// The PKCS#11 module's crypto core side by side with OpenSSL on the same
// data in one run: BM_<Operation> goes through the core's services,
// BM_OpenSSL_<Operation> through OpenSSL (GOST through its GOST engine).
// The data operations run on 16 KiB and 1 MiB (Kuznyechik on 1 KiB and 1 MiB;
// compare bytes_per_second);
// the signature operations count items_per_second.

#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <memory>
#include <random>
#include <span>
#include <string>

#include "bench/bench_data.h"
#include "bench/bench_roads.h"
#include "bench/kuznyechik_engine_bench.h"
#include "common/shared_constants.h"
#include "pkcs11-module/core/cipher_service.h"
#include "pkcs11-module/core/digest_service.h"
#include "pkcs11-module/core/ec_verify.h"
#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/mac_service.h"
#include "pkcs11-module/core/pkey_service.h"
#include "pkcs11-module/core/rsa_context.h"
#include "pkcs11-module/core/self_tests.h"
#include "pkcs11-module/testing/rsa_test_keys.h"
#include "pki/crypto/gost3410.h"
#include "pki/crypto/gost_engine_peer.h"
#include "pki/crypto/kuznyechik.h"
#include "pki/crypto/random_source.h"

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
    auto handle = makeDigest();
    const uint8_t start[32] = {};
    if (handle->init(id, parameter, start, 32) != kStatusOk) {
        state.SkipWithError("the digest refused the hash");
        return;
    }
    uint8_t out[kDigestMaxSize];
    uint32_t length = 0;
    for (auto _ : state) {
        handle->update(std::span<const uint8_t>(data().data(), sizeOf(state)));
        handle->final(out, &length);
        benchmark::DoNotOptimize(out);
    }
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
    Result<std::unique_ptr<RsaContext>> rsa = RsaContext::make(2048, 65537, {}, input.key.modulus);
    if (!rsa.ok()) {
        state.SkipWithError("the key does not load");
        return;
    }
    for (auto _ : state) {
        if (rsa.value()->verify(kRsaHashSha256, input.digest, input.signature) != kStatusOk) {
            state.SkipWithError("the signature does not verify");
            break;
        }
    }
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
                uint32_t keyLength, uint32_t ivLength, bool decrypt = false) {
    const CryptoHandle keyHandle =
        keyRegistry().add({keyType, std::span(key().data(), keyLength)}).value();
    keyRegistry().disableCounter(keyHandle);
    auto handle = makeCipher();
    if (handle->init({cipher,
                      3,
                      mode,
                      keyHandle,
                      std::span(ivLength ? iv().data() : nullptr, ivLength),
                      0,
                      {}}) != kStatusOk) {
        state.SkipWithError("the cipher refused the binding");
    } else {
        const auto process = decrypt ? &Cipher::decrypt : &Cipher::encrypt;
        Bytes out(sizeOf(state));
        for (auto _ : state) {
            size_t length = 0;
            (handle.get()->*process)(std::span<const uint8_t>(data().data(), sizeOf(state)),
                                     out.data(), &length);
            benchmark::DoNotOptimize(out.data());
        }
        setThroughput(state);
    }
    handle.reset();
    keyRegistry().remove(keyHandle);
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
    gostpeer::setCipherParams(std::string(oid::kGost28147CryptoProAParamSet).c_str());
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

KAMVO_CIPHER_BENCH(MagmaCtr, kCipherMagma, kModeCtr, kKeyMagma, 32, 4,
                   engineCipher(state, NID_magma_ctr))
KAMVO_CIPHER_BENCH(Gost28147Ctr, kCipherGost28147, kModeCtr, kKeyGost28147, 32, 8,
                   engineCipher(state, NID_gost89_cnt))
KAMVO_CIPHER_BENCH(Gost28147Cfb, kCipherGost28147, kModeCfb, kKeyGost28147, 32, 8,
                   engineCipher(state, NID_id_Gost28147_89))
KAMVO_CIPHER_BENCH(Aes128Ecb, kCipherAes128, kModeEcb, kKeyAes128, 16, 0,
                   cipherOpenSsl(state, EVP_aes_128_ecb(), nullptr))
KAMVO_CIPHER_BENCH(Aes256Ecb, kCipherAes256, kModeEcb, kKeyAes256, 32, 0,
                   cipherOpenSsl(state, EVP_aes_256_ecb(), nullptr))
KAMVO_CIPHER_BENCH(Aes128Cbc, kCipherAes128, kModeCbc, kKeyAes128, 16, 16,
                   cipherOpenSsl(state, EVP_aes_128_cbc(), nullptr))
KAMVO_CIPHER_BENCH(Aes256Cbc, kCipherAes256, kModeCbc, kKeyAes256, 32, 16,
                   cipherOpenSsl(state, EVP_aes_256_cbc(), nullptr))
KAMVO_CIPHER_BENCH(Aes128Ctr, kCipherAes128, kModeCtr, kKeyAes128, 16, 16,
                   cipherOpenSsl(state, EVP_aes_128_ctr(), nullptr))
KAMVO_CIPHER_BENCH(Aes256Ctr, kCipherAes256, kModeCtr, kKeyAes256, 32, 16,
                   cipherOpenSsl(state, EVP_aes_256_ctr(), nullptr))
KAMVO_CIPHER_BENCH(Des3Cbc, kCipherDes3, kModeCbc, kKeyDes3, 24, 8,
                   cipherOpenSsl(state, EVP_des_ede3_cbc(), nullptr))
#undef KAMVO_CIPHER_BENCH

// ---- Kuznyechik in every mode of GOST R 34.13-2015, and its MAC ----

// At 1 KiB and 1 MiB, each side's context set up once outside the loop (the
// MAC is keyed anew for every message on both sides); CBC, CFB and OFB with
// a one-block register, CTR with its half-block IV.
void kuznyechikOurs(benchmark::State& state, uint32_t mode, bool decrypt, uint32_t ivLength) {
    cipherOurs(state, kCipherKuznyechik, mode, kKeyKuznyechik, 32, ivLength, decrypt);
}

void kuznyechikEngine(benchmark::State& state, int nid, bool decrypt) {
    benchengine::kuznyechikCipher(state, nid, decrypt, key(), iv(), data());
}

void kuznyechikMacOurs(benchmark::State& state) {
    const CryptoHandle keyHandle =
        keyRegistry().add({kKeyKuznyechik, std::span(key().data(), 32)}).value();
    keyRegistry().disableCounter(keyHandle);
    auto handle = makeMac();
    uint8_t mac[16];
    for (auto _ : state) {
        uint32_t length = sizeof mac;
        if (handle->init(kMacKuznyechik, 0, keyHandle) != kStatusOk ||
            handle->update(std::span<const uint8_t>(data().data(), sizeOf(state)), nullptr) !=
                kStatusOk ||
            handle->final(mac, &length) != kStatusOk) {
            state.SkipWithError("the MAC service failed");
            break;
        }
        benchmark::DoNotOptimize(mac);
    }
    handle.reset();
    keyRegistry().remove(keyHandle);
    setThroughput(state);
}

void kuznyechikMacEngine(benchmark::State& state) {
    benchengine::kuznyechikMac(state, key(), data());
}

// Ours on the widest road here, and again on each narrower one present
// (BM_Kuznyechik<Mode>_vector, _portable).
#define KAMVO_KUZNYECHIK_BENCH(name, ours, engine)      \
    void BM_Kuznyechik##name(benchmark::State& state) { \
        ours;                                           \
    }                                                   \
    BENCH_KUZNYECHIK_ROADS_AND_ENGINE(name, engine)

KAMVO_KUZNYECHIK_BENCH(EcbEncrypt, kuznyechikOurs(state, kModeEcb, false, 0),
                       kuznyechikEngine(state, NID_grasshopper_ecb, false))
KAMVO_KUZNYECHIK_BENCH(EcbDecrypt, kuznyechikOurs(state, kModeEcb, true, 0),
                       kuznyechikEngine(state, NID_grasshopper_ecb, true))
KAMVO_KUZNYECHIK_BENCH(CbcEncrypt, kuznyechikOurs(state, kModeCbc, false, 16),
                       kuznyechikEngine(state, NID_grasshopper_cbc, false))
KAMVO_KUZNYECHIK_BENCH(CbcDecrypt, kuznyechikOurs(state, kModeCbc, true, 16),
                       kuznyechikEngine(state, NID_grasshopper_cbc, true))
KAMVO_KUZNYECHIK_BENCH(CfbEncrypt, kuznyechikOurs(state, kModeCfb, false, 16),
                       kuznyechikEngine(state, NID_grasshopper_cfb, false))
KAMVO_KUZNYECHIK_BENCH(CfbDecrypt, kuznyechikOurs(state, kModeCfb, true, 16),
                       kuznyechikEngine(state, NID_grasshopper_cfb, true))
KAMVO_KUZNYECHIK_BENCH(Ofb, kuznyechikOurs(state, kModeOfb, false, 16),
                       kuznyechikEngine(state, NID_grasshopper_ofb, false))
KAMVO_KUZNYECHIK_BENCH(Ctr, kuznyechikOurs(state, kModeCtr, false, 8),
                       kuznyechikEngine(state, NID_grasshopper_ctr, false))
KAMVO_KUZNYECHIK_BENCH(Mac, kuznyechikMacOurs(state), kuznyechikMacEngine(state))
#undef KAMVO_KUZNYECHIK_BENCH

// ---- signatures ----

// The GOST R 34.10-2012 parameter sets measured: on CryptoPro-A (256 bits)
// and tc26-512-A the engine runs its general curve code, on tc26-256-A and
// tc26-512-C its own code for those (twisted Edwards) curves.
struct GostSet {
    size_t size;           // bytes of a coordinate
    const char* paramset;  // the engine's name
    uint32_t set;          // the public-key service's number
    unsigned signerIndex;  // pki/crypto's built-in record
};

constexpr GostSet kCryptoProA{32, "A", 19, 1};
constexpr GostSet kTc26_256A{32, "TCA", 23, 5};
constexpr GostSet kTc26_512A{64, "A", 25, 1};
constexpr GostSet kTc26_512C{64, "C", 31, 3};

// An engine key pair of the set with one signature over a random digest, in
// both encodings: the engine's (digest least significant byte first, s then
// r) and ours (big-endian, r then s).
struct GostPair {
    EVP_PKEY* key = nullptr;
    Bytes privateKey;
    Bytes x;
    Bytes y;
    Bytes digest;
    Bytes engineDigest;
    Bytes signature;
    Bytes engineSignature;
};

Bytes bnBytes(const BIGNUM* bn, size_t size) {
    Bytes out(size);
    BN_bn2binpad(bn, out.data(), static_cast<int>(size));
    return out;
}

GostPair makeGostPair(const GostSet& gost) {
    GostPair pair;
    const size_t size = gost.size;
    int type = size == 32 ? NID_id_GostR3410_2012_256 : NID_id_GostR3410_2012_512;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, gostpeer::engine());
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_ctrl_str(ctx, "paramset", gost.paramset);
    EVP_PKEY_keygen(ctx, &pair.key);
    EVP_PKEY_CTX_free(ctx);
    const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(pair.key));
    pair.privateKey = bnBytes(EC_KEY_get0_private_key(ec), size);
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y,
                                    nullptr);
    pair.x = bnBytes(x, size);
    pair.y = bnBytes(y, size);
    BN_free(x);
    BN_free(y);
    pair.digest = randomBytes(size, 4);
    pair.engineDigest.assign(pair.digest.rbegin(), pair.digest.rend());
    pair.engineSignature.resize(2 * size);
    size_t length = pair.engineSignature.size();
    ctx = EVP_PKEY_CTX_new(pair.key, gostpeer::engine());
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_sign(ctx, pair.engineSignature.data(), &length, pair.engineDigest.data(),
                  pair.engineDigest.size());
    EVP_PKEY_CTX_free(ctx);
    pair.signature = pair.engineSignature;
    std::rotate(pair.signature.begin(), pair.signature.begin() + static_cast<std::ptrdiff_t>(size),
                pair.signature.end());
    return pair;
}

const GostPair& gostPair(const GostSet& gost) {
    static const GostPair pairs[4] = {makeGostPair(kCryptoProA), makeGostPair(kTc26_256A),
                                      makeGostPair(kTc26_512A), makeGostPair(kTc26_512C)};
    const GostSet* sets[4] = {&kCryptoProA, &kTc26_256A, &kTc26_512A, &kTc26_512C};
    return pairs[std::find(sets, sets + 4, &gost) - sets];
}

// Verification through the public-key service, parameters bound once.
void BM_Gost3410_2012Verify(benchmark::State& state, const GostSet& gost) {
    if (!requireEngine(state)) {
        return;
    }
    const GostPair& pair = gostPair(gost);
    auto handle = makePublicKeyCheck();
    if (handle->setParams(gost.size == 32 ? kPkeyGost256 : kPkeyGost512, gost.set) != kStatusOk) {
        state.SkipWithError("the curve was refused");
    }
    const auto length = static_cast<uint32_t>(gost.size);
    for (auto _ : state) {
        if (handle->verify({std::span(pair.x.data(), length), std::span(pair.y.data(), length)},
                           std::span(pair.digest.data(), length),
                           std::span(pair.signature.data(), 2 * length)) != kStatusOk) {
            state.SkipWithError("verification failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OpenSSL_Gost3410_2012Verify(benchmark::State& state, const GostSet& gost) {
    if (!requireEngine(state)) {
        return;
    }
    const GostPair& pair = gostPair(gost);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pair.key, gostpeer::engine());
    EVP_PKEY_verify_init(ctx);
    for (auto _ : state) {
        if (EVP_PKEY_verify(ctx, pair.engineSignature.data(), pair.engineSignature.size(),
                            pair.engineDigest.data(), pair.engineDigest.size()) != 1) {
            state.SkipWithError("engine verification failed");
            break;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

// Nonces for the shared signer: any bytes serve a benchmark.
class BenchRandom : public icrypto::RandomSource {
public:
    bool ready() const override { return true; }
    int generate(std::span<uint8_t> out) override {
        for (uint8_t& byte : out) {
            byte = static_cast<uint8_t>(engine_());
        }
        return 0;
    }
    std::unique_ptr<icrypto::RandomSource> derive(int& code) override {
        code = 0;
        return std::make_unique<BenchRandom>();
    }

private:
    std::mt19937_64 engine_{5};
};

// Signing through pki/crypto's signer (its constant-time fixed-base comb).
void BM_Gost3410_2012Sign(benchmark::State& state, const GostSet& gost) {
    if (!requireEngine(state)) {
        return;
    }
    const GostPair& pair = gostPair(gost);
    BenchRandom random;
    if (gost.size == 32) {
        icrypto::Gost3410ECParams params(gost.signerIndex);
        icrypto::Gost3410Signature signer(params, pair.privateKey, random);
        for (auto _ : state) {
            benchmark::DoNotOptimize(signer.sign(pair.digest));
        }
    } else {
        icrypto::Gost3410EC512Params params(gost.signerIndex);
        icrypto::Gost3410Signature512 signer(params, pair.privateKey, random);
        for (auto _ : state) {
            benchmark::DoNotOptimize(signer.sign(pair.digest));
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OpenSSL_Gost3410_2012Sign(benchmark::State& state, const GostSet& gost) {
    if (!requireEngine(state)) {
        return;
    }
    const GostPair& pair = gostPair(gost);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pair.key, gostpeer::engine());
    EVP_PKEY_sign_init(ctx);
    Bytes signature(2 * gost.size);
    for (auto _ : state) {
        size_t length = signature.size();
        if (EVP_PKEY_sign(ctx, signature.data(), &length, pair.engineDigest.data(),
                          pair.engineDigest.size()) != 1) {
            state.SkipWithError("engine signing failed");
            break;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

#define KAMVO_GOST_BENCH(operation, name, set)                 \
    BENCHMARK_CAPTURE(BM_Gost3410_2012##operation, name, set); \
    BENCHMARK_CAPTURE(BM_OpenSSL_Gost3410_2012##operation, name, set);
KAMVO_GOST_BENCH(Verify, 256_CryptoProA, kCryptoProA)
KAMVO_GOST_BENCH(Verify, 256_Tc26A, kTc26_256A)
KAMVO_GOST_BENCH(Verify, 512_Tc26A, kTc26_512A)
KAMVO_GOST_BENCH(Verify, 512_Tc26C, kTc26_512C)
KAMVO_GOST_BENCH(Sign, 256_CryptoProA, kCryptoProA)
KAMVO_GOST_BENCH(Sign, 256_Tc26A, kTc26_256A)
KAMVO_GOST_BENCH(Sign, 512_Tc26A, kTc26_512A)
KAMVO_GOST_BENCH(Sign, 512_Tc26C, kTc26_512C)
#undef KAMVO_GOST_BENCH

// ECDSA: the public-key service beside OpenSSL's own verification.
struct EcdsaPair {
    EC_KEY* key = nullptr;
    Bytes x;
    Bytes y;
    Bytes hash;
    Bytes signature;
    ECDSA_SIG* openSslSignature = nullptr;
};

const EcdsaPair& ecdsaPair(int nid, size_t orderBytes) {
    static EcdsaPair pairs[2];
    EcdsaPair& pair = pairs[nid == NID_X9_62_prime256v1 ? 0 : 1];
    if (pair.key != nullptr) {
        return pair;
    }
    pair.key = EC_KEY_new_by_curve_name(nid);
    EC_KEY_generate_key(pair.key);
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(pair.key), EC_KEY_get0_public_key(pair.key),
                                    x, y, nullptr);
    pair.x = bnBytes(x, kEcdsaFieldBytes);
    pair.y = bnBytes(y, kEcdsaFieldBytes);
    BN_free(x);
    BN_free(y);
    pair.hash = randomBytes(orderBytes, 6);
    pair.openSslSignature =
        ECDSA_do_sign(pair.hash.data(), static_cast<int>(pair.hash.size()), pair.key);
    pair.signature = bnBytes(ECDSA_SIG_get0_r(pair.openSslSignature), orderBytes);
    Bytes s = bnBytes(ECDSA_SIG_get0_s(pair.openSslSignature), orderBytes);
    pair.signature.insert(pair.signature.end(), s.begin(), s.end());
    return pair;
}

void ecdsaVerifyOurs(benchmark::State& state, int nid, uint32_t set, size_t orderBytes) {
    const EcdsaPair& pair = ecdsaPair(nid, orderBytes);
    auto handle = makePublicKeyCheck();
    handle->setParams(kPkeyEcdsa, set);
    for (auto _ : state) {
        if (handle->verify({std::span(pair.x.data(), kEcdsaFieldBytes),
                            std::span(pair.y.data(), kEcdsaFieldBytes)},
                           pair.hash, pair.signature) != kStatusOk) {
            state.SkipWithError("verification failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void ecdsaVerifyOpenSsl(benchmark::State& state, int nid, size_t orderBytes) {
    const EcdsaPair& pair = ecdsaPair(nid, orderBytes);
    for (auto _ : state) {
        if (ECDSA_do_verify(pair.hash.data(), static_cast<int>(pair.hash.size()),
                            pair.openSslSignature, pair.key) != 1) {
            state.SkipWithError("OpenSSL verification failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EcdsaP256Verify(benchmark::State& state) {
    ecdsaVerifyOurs(state, NID_X9_62_prime256v1, 35, 32);
}
BENCHMARK(BM_EcdsaP256Verify);
void BM_OpenSSL_EcdsaP256Verify(benchmark::State& state) {
    ecdsaVerifyOpenSsl(state, NID_X9_62_prime256v1, 32);
}
BENCHMARK(BM_OpenSSL_EcdsaP256Verify);
void BM_EcdsaP384Verify(benchmark::State& state) {
    ecdsaVerifyOurs(state, NID_secp384r1, 36, 48);
}
BENCHMARK(BM_EcdsaP384Verify);
void BM_OpenSSL_EcdsaP384Verify(benchmark::State& state) {
    ecdsaVerifyOpenSsl(state, NID_secp384r1, 48);
}
BENCHMARK(BM_OpenSSL_EcdsaP384Verify);

// ---- the known-answer self-tests, all twelve ----

void BM_SelfTests(benchmark::State& state) {
    runSelfTests();  // the curves' shared data is made once per process
    for (auto _ : state) {
        if (runSelfTests().status != kStatusOk) {
            state.SkipWithError("a self-test failed");
            break;
        }
    }
}
BENCHMARK(BM_SelfTests)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
