// What opening a key-store file and signing with one of its keys cost, with
// the GOST R 34.11-94 work that the file format itself demands measured in
// the same run: every container key set is three password derivations of
// 1025 digests each, and opening a file and listing its keys derives the
// set three times (the probe when the store is made, the probe and the
// decoding when the keys are read). BM_Gost3411_ContainerKeySet is one such
// set alone; compare it with BM_OpenKeyStoreFile / 3.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost3411.h"
#include "signer/keystore/file_key_store.h"
#include "signer/keystore/key_store_cipher.h"
#include "signer/provider/device_families.h"
#include "signer/testing/key_store_test_support.h"
#include "tests/support/test_support.h"

namespace {

constexpr int kDerivationsPerKeySet = 3;
constexpr int kKeySetsPerOpen = 3;

// A key-store file with two keys in a folder of its own, under the default
// container password.
class BenchStore {
public:
    BenchStore() : configHome_("XDG_CONFIG_HOME", config_.path()) {
        path_ = folder_.path() + "/bench.dat";
        Bytes raw = testsupport::randomBytes(32, 5);
        raw[0] = 0x12;
        keystoretest::writeStdKeyStore(
            path_, {{"first", raw, u"bench-password"}, {"second", raw, u"bench-password"}});
    }
    const std::string& path() const { return path_; }

private:
    testsupport::TemporaryFolder folder_;
    testsupport::TemporaryFolder config_;
    testsupport::ScopedEnvironment configHome_;
    std::string path_;
};

BenchStore& benchStore() {
    registerDeviceFamilies();
    static BenchStore store;
    return store;
}

// The digests of one container key set, exactly as the format computes
// them: per output one digest over password, salt and diversifier (96
// bytes), then 1024 over the 32-byte result.
void BM_Gost3411_ContainerKeySet(benchmark::State& state) {
    const icrypto::Gost28147 tables(icrypto::kSboxHashTest);
    icrypto::Gost3411 hash(tables, Bytes(32, 0x5A));
    const Bytes first(96, 0x33);
    for (auto _ : state) {
        for (int output = 0; output < kDerivationsPerKeySet; ++output) {
            hash.update(first);
            Bytes result = hash.final(false);
            for (int i = 0; i < 1024; ++i) {
                hash.update(result);
                result = hash.final(false);
            }
            benchmark::DoNotOptimize(result);
        }
    }
}
BENCHMARK(BM_Gost3411_ContainerKeySet)->Unit(benchmark::kMillisecond);

void BM_DeriveContainerKeySet(benchmark::State& state) {
    const Bytes salt(32, 0x44);
    for (auto _ : state) {
        benchmark::DoNotOptimize(KeyStoreCipher::fromPassword(salt, containerPassword()).key());
    }
}
BENCHMARK(BM_DeriveContainerKeySet)->Unit(benchmark::kMillisecond);

// Making the store and reading its key list.
void BM_OpenKeyStoreFile(benchmark::State& state) {
    const std::string& path = benchStore().path();
    for (auto _ : state) {
        FileKeyStore store(path, false);
        benchmark::DoNotOptimize(store.updatedKeys().size());
    }
    state.counters["key_sets"] = kKeySetsPerOpen;
}
BENCHMARK(BM_OpenKeyStoreFile)->Unit(benchmark::kMillisecond);

// Opening, entering the key's password (the key is decrypted and checked)
// and one signature over 1 KiB.
void BM_OpenAndSign(benchmark::State& state) {
    const std::string& path = benchStore().path();
    const Bytes data(1024, 0x61);
    for (auto _ : state) {
        FileKeyStore store(path, false);
        const auto key = store.findKeyByAlias("first", false);
        store.setKeyPassword(key, u"bench-password");
        benchmark::DoNotOptimize(store.sign(key, {data}, false));
        store.forgetKey(key);
    }
}
BENCHMARK(BM_OpenAndSign)->Unit(benchmark::kMillisecond);

// Signing once the store is open and the password entered; two keys of the
// store take turns, so the engine reloads the key each time.
void BM_SignWithOpenStore(benchmark::State& state) {
    FileKeyStore store(benchStore().path(), false);
    const auto first = store.findKeyByAlias("first", false);
    const auto second = store.findKeyByAlias("second", false);
    store.setKeyPassword(first, u"bench-password");
    store.setKeyPassword(second, u"bench-password");
    const Bytes data(1024, 0x61);
    bool useFirst = true;
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.sign(useFirst ? first : second, {data}, false));
        useFirst = !useFirst;
    }
}
BENCHMARK(BM_SignWithOpenStore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
