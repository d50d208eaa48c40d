// A GOST R 34.10-2001 signature of a ready hash value through our CSP
// (CryptCreateHash, HP_HASHVAL, CryptSignHashA, as the containers sign)
// against OpenSSL's GOST engine signing the same value with the same key
// (EVP_PKEY_sign); and CMS encryption of 1 MiB for one GOST R 34.10-2001
// recipient through our CSP (CryptEncryptMessage) against the engine's GOST
// 28147-89 over the same data. Compare the times.

#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/algorithm_entries.h"
#include "common/hex.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "pki/crypto/gost_engine_peer.h"
#include "pki/der.h"
#include "signer/csp/capi_stores.h"
#include "signer/csp/capi_wrapper.h"
#include "tests/support/test_support.h"

namespace {

constexpr const char* kParamSet = oid::kGost3410_2001CryptoProAParamSet.data();
constexpr const char* kContainer = "bench";

// One key in a container of a home of the benchmark's own.
class BenchCsp {
public:
    BenchCsp() {
        std::filesystem::create_directories(home_.home() + "/.config/quolt");
        std::ofstream(home_.home() + "/.config/quolt/capi.json")
            << R"({"provider": "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"})";
        key_ = std::make_unique<capi::Key>(capi::kGost2001Type, kContainer,
                                           Algorithm(algorithms::kGost3410_2001), kParamSet, 0);
    }

    const capi::Key& key() const { return *key_; }

    // A recipient certificate (DER) made by OpenSSL once.
    const Bytes& recipient() {
        if (recipient_.empty()) {
            const auto made = testsupport::runCommand(
                "cd " + testsupport::shellQuoted(home_.home()) +
                " && OPENSSL_CONF=/dev/null openssl req -x509 -engine gost -newkey gost2001 "
                "-pkeyopt paramset:A -nodes -days 30 -keyout r.key -outform DER -out r.der "
                "-subj /CN=recipient 2>&1");
            if (made.exitCode != 0) {
                throw std::runtime_error(made.output);
            }
            recipient_ = testsupport::readFile(std::filesystem::path(home_.home()) / "r.der");
        }
        return recipient_;
    }

    // The private key as the container file keeps it (big-endian).
    Bytes privateKey() const {
        const std::string hexName = utils::toLower(utils::toHex(testsupport::bytesOf(kContainer)));
        std::ifstream file(home_.home() + "/.local/share/quolt/capi/75/" + hexName + "/key");
        return utils::fromHex(nlohmann::json::parse(file).at("private").get<std::string>());
    }

private:
    testsupport::ScopedHome home_;
    std::unique_ptr<capi::Key> key_;
    Bytes recipient_;
};

BenchCsp& csp() {
    static BenchCsp instance;
    return instance;
}

const Bytes kHashValue(32, 0x5A);

void BM_CapiSignHash(benchmark::State& state) {
    const capi::Key& key = csp().key();
    for (auto _ : state) {
        capi::Hash hash(key.provider(), Algorithm(algorithms::kGost3411_94));
        hash.setParam(capi::kHashValue, kHashValue, 0);
        benchmark::DoNotOptimize(hash.sign());
    }
}
BENCHMARK(BM_CapiSignHash);

// The same key for OpenSSL: a PrivateKeyInfo with the key as an INTEGER.
EVP_PKEY* openSslKey(const Bytes& privateKey) {
    gostpeer::engine();
    Bytes content = privateKey;
    if (content[0] & 0x80) {
        content.insert(content.begin(), 0);
    }
    const Bytes info = der::encodeSequence(
        {der::encodeInteger(Bytes{0}),
         der::encodeSequence(
             {der::encodeOid(oid::kGost3410_2001),
              der::encodeSequence({der::encodeOid(kParamSet),
                                   der::encodeOid(oid::kGost3411_94CryptoProParamSet)})}),
         der::encodeOctetString(der::encodeInteger(content))});
    const unsigned char* cursor = info.data();
    PKCS8_PRIV_KEY_INFO* pkcs8 =
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(info.size()));
    EVP_PKEY* key = pkcs8 != nullptr ? EVP_PKCS82PKEY(pkcs8) : nullptr;
    PKCS8_PRIV_KEY_INFO_free(pkcs8);
    if (key == nullptr) {
        throw std::runtime_error("OpenSSL did not take the key");
    }
    return key;
}

void BM_OpenSSL_SignHash(benchmark::State& state) {
    ENGINE* gost = gostpeer::engine();
    EVP_PKEY* key = openSslKey(csp().privateKey());
    Bytes signature(64);
    for (auto _ : state) {
        EVP_PKEY_CTX* sign = EVP_PKEY_CTX_new(key, gost);
        size_t length = signature.size();
        EVP_PKEY_sign_init(sign);
        EVP_PKEY_sign(sign, signature.data(), &length, kHashValue.data(), kHashValue.size());
        EVP_PKEY_CTX_free(sign);
    }
    EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSSL_SignHash);

const Bytes& megabyte() {
    static const Bytes data = testsupport::randomBytes(1 << 20, 38);
    return data;
}

void BM_CapiEncrypt1MiB(benchmark::State& state) {
    const std::vector<Bytes> recipients{csp().recipient()};
    // The message is given, as to the engine below: not copied per round.
    const std::vector<Bytes> items{megabyte()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(capi::encrypt(recipients, items, std::string(oid::kGost28147_89)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_CapiEncrypt1MiB)->Unit(benchmark::kMillisecond);

// OpenSSL's CMS_encrypt with the engine's GOST 28147-89 fails in-process
// with "CMS routines::ctrl failure" (the command line's "openssl cms
// -encrypt -engine gost" works), so the peer here is the engine's "gost89"
// cipher (CFB with key meshing) over the same data: the floor of any GOST
// envelope of it.
void BM_OpenSSL_Gost89Cfb1MiB(benchmark::State& state) {
    gostpeer::setCipherParams(std::string(oid::kGost28147CryptoProAParamSet).c_str());
    const Bytes key(32, 0x11);
    const Bytes iv(8, 0x22);
    for (auto _ : state) {
        benchmark::DoNotOptimize(gostpeer::cipher(NID_id_Gost28147_89, key, iv, megabyte()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_OpenSSL_Gost89Cfb1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
