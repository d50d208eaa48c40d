// The primitives of pki/ side by side with OpenSSL on the same data in one
// run: BM_<Operation> is ours, BM_OpenSSL_<Operation> the same operation
// through OpenSSL (GOST through its GOST engine). Compare bytes_per_second.
// The data operations run on 16 KiB, Kuznyechik's on 1 KiB and 1 MiB.

// The GOST engine is reached through OpenSSL's deprecated engine API.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "bench/bench_data.h"
#include "bench/bench_roads.h"
#include "bench/kuznyechik_engine_bench.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost3410.h"
#include "pki/crypto/gost3411.h"
#include "pki/crypto/gost3412_cms.h"
#include "pki/crypto/gost3413_modes.h"
#include "pki/crypto/gost_engine_peer.h"
#include "pki/crypto/kuznyechik.h"
#include "pki/crypto/sha.h"

namespace {

constexpr size_t kDataSize = 16 * 1024;

using benchdata::randomBytes;

const Bytes& data() {
    static const Bytes bytes = randomBytes(kDataSize, 1);
    return bytes;
}
const Bytes& key() {
    static const Bytes bytes = randomBytes(32, 2);
    return bytes;
}
const Bytes& iv() {
    static const Bytes bytes = randomBytes(8, 3);
    return bytes;
}

bool requireEngine(benchmark::State& state) {
    if (gostpeer::engine() == nullptr) {
        state.SkipWithError("the OpenSSL GOST engine does not load");
        return false;
    }
    return true;
}

void setThroughput(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kDataSize));
}

// ---- GOST 28147-89 counter mode (CryptoPro-A set, as "gost89-cnt") ----

void BM_Gost28147Ctr(benchmark::State& state) {
    const icrypto::Gost28147 cipher(icrypto::kSboxCryptoProA);
    for (auto _ : state) {
        icrypto::Gost28147Ctr ctr(cipher, iv(), key());
        benchmark::DoNotOptimize(ctr.transform(data()));
    }
    setThroughput(state);
}
BENCHMARK(BM_Gost28147Ctr);

void BM_OpenSSL_Gost28147Ctr(benchmark::State& state) {
    if (!requireEngine(state)) {
        return;
    }
    const EVP_CIPHER* cipher = ENGINE_get_cipher(gostpeer::engine(), NID_gost89_cnt);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        Bytes out(kDataSize);
        int written = 0;
        EVP_EncryptInit_ex(ctx, cipher, gostpeer::engine(), key().data(), iv().data());
        EVP_EncryptUpdate(ctx, out.data(), &written, data().data(), static_cast<int>(kDataSize));
        benchmark::DoNotOptimize(out);
    }
    EVP_CIPHER_CTX_free(ctx);
    setThroughput(state);
}
BENCHMARK(BM_OpenSSL_Gost28147Ctr);

// ---- GOST 28147-89 MAC (CryptoPro-A set, as "gost-mac") ----

void BM_Gost28147Mac(benchmark::State& state) {
    const icrypto::Gost28147 cipher(icrypto::kSboxCryptoProA);
    for (auto _ : state) {
        icrypto::Gost28147Mac mac(cipher, key());
        mac.update(data());
        benchmark::DoNotOptimize(mac.final());
    }
    setThroughput(state);
}
BENCHMARK(BM_Gost28147Mac);

void BM_OpenSSL_Gost28147Mac(benchmark::State& state) {
    if (!requireEngine(state)) {
        return;
    }
    const EVP_MD* md = ENGINE_get_digest(gostpeer::engine(), NID_id_Gost28147_89_MAC);
    EVP_PKEY* pkey = EVP_PKEY_new_mac_key(NID_id_Gost28147_89_MAC, gostpeer::engine(), key().data(),
                                          static_cast<int>(key().size()));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        uint8_t mac[EVP_MAX_MD_SIZE];
        size_t size = sizeof mac;
        EVP_DigestSignInit(ctx, nullptr, md, nullptr, pkey);
        EVP_DigestSignUpdate(ctx, data().data(), kDataSize);
        EVP_DigestSignFinal(ctx, mac, &size);
        benchmark::DoNotOptimize(mac);
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    setThroughput(state);
}
BENCHMARK(BM_OpenSSL_Gost28147Mac);

// ---- GOST R 34.11-94 (CryptoPro parameters, as "md_gost94") ----

void BM_Gost3411(benchmark::State& state) {
    const icrypto::Gost28147 cipher(icrypto::kSboxHashCryptoPro);
    const Bytes startVector(32, 0);
    for (auto _ : state) {
        icrypto::Gost3411 hash(cipher, startVector);
        hash.update(data());
        benchmark::DoNotOptimize(hash.final(false));
    }
    setThroughput(state);
}
BENCHMARK(BM_Gost3411);

void digestThroughOpenSsl(benchmark::State& state, const EVP_MD* md, ENGINE* engine) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestInit_ex(ctx, md, engine);
        EVP_DigestUpdate(ctx, data().data(), kDataSize);
        EVP_DigestFinal_ex(ctx, digest, &size);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    setThroughput(state);
}

void BM_OpenSSL_Gost3411(benchmark::State& state) {
    if (!requireEngine(state)) {
        return;
    }
    digestThroughOpenSsl(state, ENGINE_get_digest(gostpeer::engine(), NID_id_GostR3411_94),
                         gostpeer::engine());
}
BENCHMARK(BM_OpenSSL_Gost3411);

// ---- SHA (against OpenSSL's own) ----

void shaOurs(benchmark::State& state, const char* oid) {
    const auto engine = icrypto::makeShaEngine(oid);
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine->digest(data()));
    }
    setThroughput(state);
}

void shaOpenSsl(benchmark::State& state, const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    digestThroughOpenSsl(state, md, nullptr);
    EVP_MD_free(md);
}

void BM_Sha1(benchmark::State& state) {
    shaOurs(state, icrypto::kSha1Oid);
}
BENCHMARK(BM_Sha1);
void BM_OpenSSL_Sha1(benchmark::State& state) {
    shaOpenSsl(state, "SHA1");
}
BENCHMARK(BM_OpenSSL_Sha1);

void BM_Sha256(benchmark::State& state) {
    shaOurs(state, icrypto::kSha256Oid);
}
BENCHMARK(BM_Sha256);
void BM_OpenSSL_Sha256(benchmark::State& state) {
    shaOpenSsl(state, "SHA256");
}
BENCHMARK(BM_OpenSSL_Sha256);

void BM_Sha512(benchmark::State& state) {
    shaOurs(state, icrypto::kSha512Oid);
}
BENCHMARK(BM_Sha512);
void BM_OpenSSL_Sha512(benchmark::State& state) {
    shaOpenSsl(state, "SHA512");
}
BENCHMARK(BM_OpenSSL_Sha512);

// ---- Kuznyechik in every mode of GOST R 34.13-2015, and the OMAC ----

// At 1 KiB and 1 MiB, each side's keys and context set up once outside the
// loop (the OMAC is keyed anew for every message on both sides), as the
// crypto core and the CMS envelopes call these: ECB on the block functions,
// CBC, CFB and OFB through the modes of gost3413_modes.h with a one-block
// register, CTR as Gost2015CtrAcpkm without key meshing.
const Bytes& longData() {
    static const Bytes bytes = randomBytes(1 << 20, 1);
    return bytes;
}

const Bytes& blockIv() {
    static const Bytes bytes = randomBytes(16, 3);
    return bytes;
}

size_t sizeOf(const benchmark::State& state) {
    return static_cast<size_t>(state.range(0));
}

void setSizedThroughput(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(sizeOf(state)));
}

struct KuznyechikBenchKeys {
    icrypto::KuznyechikKeys encryption{};
    icrypto::KuznyechikKeys decryption{};
    KuznyechikBenchKeys() {
        icrypto::kuznyechikExpandKey(key().data(), encryption);
        icrypto::kuznyechikDecryptionKeys(encryption, decryption);
    }
};

// run(input, output, length) once per iteration over the first bytes.
template <typename Run>
void kuznyechikOurs(benchmark::State& state, Run run) {
    Bytes out(sizeOf(state));
    for (auto _ : state) {
        run(longData().data(), out.data(), sizeOf(state));
        benchmark::DoNotOptimize(out.data());
    }
    setSizedThroughput(state);
}

// A register mode of gost3413_modes.h with m = n = 16.
template <typename Mode>
void kuznyechikRegisterMode(benchmark::State& state, Mode mode) {
    const KuznyechikBenchKeys keys;
    Bytes reg = blockIv();
    uint8_t gamma[16] = {};
    uint32_t position = 16;
    kuznyechikOurs(state, [&](const uint8_t* in, uint8_t* out, size_t length) {
        mode(keys, reg.data(), gamma, position, in, out, length);
    });
}

void kuznyechikEngine(benchmark::State& state, int nid, bool decrypt) {
    benchengine::kuznyechikCipher(state, nid, decrypt, key(), blockIv(), longData());
}

using icrypto::KuznyechikDecryptor;
using icrypto::KuznyechikEncryptor;
namespace modes = icrypto::gost3413;

void BM_KuznyechikEcbEncrypt(benchmark::State& state) {
    const KuznyechikBenchKeys keys;
    kuznyechikOurs(state, [&](const uint8_t* in, uint8_t* out, size_t length) {
        icrypto::kuznyechikEncryptBlocks(keys.encryption, in, out, length / 16);
    });
}

void BM_KuznyechikEcbDecrypt(benchmark::State& state) {
    const KuznyechikBenchKeys keys;
    kuznyechikOurs(state, [&](const uint8_t* in, uint8_t* out, size_t length) {
        icrypto::kuznyechikDecryptBlocks(keys.decryption, in, out, length / 16);
    });
}

void BM_KuznyechikCbcEncrypt(benchmark::State& state) {
    kuznyechikRegisterMode(state, [](const KuznyechikBenchKeys& k, uint8_t* reg, uint8_t*,
                                     uint32_t&, const uint8_t* in, uint8_t* out, size_t length) {
        modes::cbcEncrypt<16>(KuznyechikEncryptor{&k.encryption}, reg, 16, in, out, length);
    });
}

void BM_KuznyechikCbcDecrypt(benchmark::State& state) {
    kuznyechikRegisterMode(state, [](const KuznyechikBenchKeys& k, uint8_t* reg, uint8_t*,
                                     uint32_t&, const uint8_t* in, uint8_t* out, size_t length) {
        modes::cbcDecrypt<16>(KuznyechikDecryptor{&k.decryption}, reg, 16, in, out, length);
    });
}

void BM_KuznyechikCfbEncrypt(benchmark::State& state) {
    kuznyechikRegisterMode(
        state, [](const KuznyechikBenchKeys& k, uint8_t* reg, uint8_t* gamma, uint32_t& position,
                  const uint8_t* in, uint8_t* out, size_t length) {
            modes::cfb<16>(KuznyechikEncryptor{&k.encryption}, false, reg, 16, 16, gamma, position,
                           in, out, length);
        });
}

void BM_KuznyechikCfbDecrypt(benchmark::State& state) {
    kuznyechikRegisterMode(
        state, [](const KuznyechikBenchKeys& k, uint8_t* reg, uint8_t* gamma, uint32_t& position,
                  const uint8_t* in, uint8_t* out, size_t length) {
            modes::cfb<16>(KuznyechikEncryptor{&k.encryption}, true, reg, 16, 16, gamma, position,
                           in, out, length);
        });
}

void BM_KuznyechikOfb(benchmark::State& state) {
    kuznyechikRegisterMode(
        state, [](const KuznyechikBenchKeys& k, uint8_t* reg, uint8_t* gamma, uint32_t& position,
                  const uint8_t* in, uint8_t* out, size_t length) {
            modes::ofb<16>(KuznyechikEncryptor{&k.encryption}, reg, 16, gamma, position, in, out,
                           length);
        });
}

void BM_KuznyechikCtr(benchmark::State& state) {
    icrypto::Gost2015CtrAcpkm ctr(icrypto::Gost2015Cipher::Kuznyechik, key(),
                                  Bytes(blockIv().begin(), blockIv().begin() + 8), 0);
    kuznyechikOurs(state, [&](const uint8_t* in, uint8_t* out, size_t length) {
        ctr.transform(in, out, length);
    });
}

void BM_KuznyechikMac(benchmark::State& state) {
    for (auto _ : state) {
        icrypto::Gost2015Omac omac(icrypto::Gost2015Cipher::Kuznyechik, key());
        omac.update(longData().data(), sizeOf(state));
        benchmark::DoNotOptimize(omac.final());
    }
    setSizedThroughput(state);
}

void BM_OpenSSL_KuznyechikMac(benchmark::State& state) {
    benchengine::kuznyechikMac(state, key(), longData());
}

// Ours on the widest road here, and again on each narrower one present
// (BM_Kuznyechik<Mode>_vector, _portable); the engine beside it.
BENCH_KUZNYECHIK_ROADS_AND_ENGINE(EcbEncrypt, kuznyechikEngine(state, NID_grasshopper_ecb, false))
BENCH_KUZNYECHIK_ROADS_AND_ENGINE(EcbDecrypt, kuznyechikEngine(state, NID_grasshopper_ecb, true))
BENCH_KUZNYECHIK_ROADS_AND_ENGINE(CbcEncrypt, kuznyechikEngine(state, NID_grasshopper_cbc, false))
BENCH_KUZNYECHIK_ROADS_AND_ENGINE(CbcDecrypt, kuznyechikEngine(state, NID_grasshopper_cbc, true))
BENCH_KUZNYECHIK_ROADS_AND_ENGINE(CfbEncrypt, kuznyechikEngine(state, NID_grasshopper_cfb, false))
BENCH_KUZNYECHIK_ROADS_AND_ENGINE(CfbDecrypt, kuznyechikEngine(state, NID_grasshopper_cfb, true))
BENCH_KUZNYECHIK_ROADS_AND_ENGINE(Ofb, kuznyechikEngine(state, NID_grasshopper_ofb, false))
BENCH_KUZNYECHIK_ROADS_AND_ENGINE(Ctr, kuznyechikEngine(state, NID_grasshopper_ctr, false))
BENCHMARK(BM_KuznyechikMac)->Arg(1 << 10)->Arg(1 << 20);
const bool kNarrowerMac = benchroads::registerNarrowerRoads(
    "BM_KuznyechikMac", BM_KuznyechikMac, icrypto::kuznyechikRoad, {1 << 10, 1 << 20});
BENCHMARK(BM_OpenSSL_KuznyechikMac)->Arg(1 << 10)->Arg(1 << 20);

// GOST R 34.10-2001 on the CryptoPro-A curve, on one engine key and digest.
constexpr unsigned kCryptoProA = 1;

// One engine key on CryptoPro-A, its raw private and public key and a digest.
struct Fixture {
    ENGINE* engine = nullptr;
    EVP_PKEY* key = nullptr;
    Bytes privateKey = Bytes(32);
    Bytes publicKey = Bytes(64);
    Bytes digest = Bytes(32, 0x3C);

    Fixture() {
        engine = gostpeer::engine();
        if (engine == nullptr) {
            throw std::runtime_error("the GOST engine did not load");
        }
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
