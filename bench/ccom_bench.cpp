// The Crypto-COM library and engine side by side with OpenSSL's GOST engine:
// proving the largest release genuine (hashing the file) against md_gost94
// on the same bytes, and one signature through the engine against
// EVP_PKEY_sign on a key of the same curve. Compare the times.

#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "common/algorithm_entries.h"
#include "common/shared_constants.h"
#include "pki/crypto/gost_engine_peer.h"
#include "signer/csp/ccom_library.h"
#include "signer/csp/crypto_com.h"
#include "signer/keystore/random_input_source.h"
#include "tests/support/test_support.h"

namespace {

const std::filesystem::path kBuild(QUOLT_CCOM_BUILD_DIR);

const Bytes& largestRelease() {
    static const Bytes bytes = testsupport::readFile(kBuild / "ccom33" / "libccom.so");
    return bytes;
}

void BM_ProveLibrary(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(ccom::libraryDigest(largestRelease()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * largestRelease().size()));
}
BENCHMARK(BM_ProveLibrary)->Unit(benchmark::kMillisecond);

void BM_OpenSSL_ProveLibrary(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(gostpeer::digest(NID_id_GostR3411_94, largestRelease()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * largestRelease().size()));
}
BENCHMARK(BM_OpenSSL_ProveLibrary)->Unit(benchmark::kMillisecond);

class TypedAsAsked : public RandomInputSource {
public:
    int32_t requestCharacter(int32_t request, int32_t, int32_t, int32_t) override {
        return request;
    }
};

void BM_SignDigest(benchmark::State& state) {
    CryptoCom engine({(kBuild / "ccom34").string()});
    engine.generateNewKeyContainer(std::make_shared<TypedAsAsked>());
    engine.createNewKey("bench", Algorithm(algorithms::kGost3410_2001),
                        oid::kGost3410_2001CryptoProAParamSet, u"");
    const Bytes digest(32, 0x5A);
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.sign(digest));
    }
}
BENCHMARK(BM_SignDigest);

void BM_OpenSSL_SignDigest(benchmark::State& state) {
    ENGINE* gost = gostpeer::engine();
    EVP_PKEY_CTX* generate = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, gost);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen_init(generate) != 1 ||
        EVP_PKEY_CTX_ctrl_str(generate, "paramset", "A") <= 0 ||
        EVP_PKEY_keygen(generate, &key) != 1) {
        throw std::runtime_error("no GOST key from OpenSSL");
    }
    EVP_PKEY_CTX_free(generate);
    const Bytes digest(32, 0x5A);
    Bytes signature(64);
    for (auto _ : state) {
        EVP_PKEY_CTX* sign = EVP_PKEY_CTX_new(key, gost);
        size_t length = signature.size();
        EVP_PKEY_sign_init(sign);
        EVP_PKEY_sign(sign, signature.data(), &length, digest.data(), digest.size());
        EVP_PKEY_CTX_free(sign);
    }
    EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSSL_SignDigest);

}  // namespace

BENCHMARK_MAIN();
