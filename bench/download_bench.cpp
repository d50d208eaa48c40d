// 64 MiB over loopback HTTPS: the panel's client with its progress function
// beside plain libcurl against the same server, one run each, and the time
// to build the CA bundle from the system's roots.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "panel/net/ca_bundle.h"
#include "panel/net/http_client.h"
#include "tests/panel/support/http_peer_fixture.h"
#include "tests/support/test_support.h"

namespace {

constexpr size_t kSize = 64u << 20;

struct Server {
    Server() {
        const std::string pki = folder.path() + "/pki";
        std::filesystem::create_directories(pki);
        nettest::makeTestPki(pki, 1);
        std::ofstream(pki + "/chain.crt") << std::ifstream(pki + "/leaf.crt").rdbuf()
                                          << std::ifstream(pki + "/inter.crt").rdbuf();
        std::ofstream(folder.path() + "/big.bin", std::ios::binary) << std::string(kSize, 'b');
        roots = pki + "/trusted.pem";
        peer = std::make_unique<nettest::HttpPeer>(folder.path(), pki + "/chain.crt",
                                                   pki + "/leaf.key", folder.path());
    }
    testsupport::TemporaryFolder folder;
    std::string roots;
    std::unique_ptr<nettest::HttpPeer> peer;
};

Server& server() {
    static Server instance;
    return instance;
}

double clientSeconds = 0;
double plainSeconds = 0;

int countProgress(void* calls, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    ++*static_cast<uint64_t*>(calls);
    return 0;
}

size_t keepBody(char* data, size_t size, size_t count, void* body) {
    auto* bytes = static_cast<Bytes*>(body);
    bytes->insert(bytes->end(), data, data + size * count);
    return size * count;
}

void BM_ClientDownload(benchmark::State& state) {
    Server& s = server();
    testsupport::ScopedEnvironment roots("SSL_CERT_FILE", s.roots);
    for (auto _ : state) {
        curl::Client client("127.0.0.1", s.peer->port(), curl::kVerifiedHttps);
        uint64_t calls = 0;
        const auto start = std::chrono::steady_clock::now();
        const uint16_t status =
            client.perform({false, "big.bin", "", ""}, countProgress, &calls, {}, "", "", 0);
        clientSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (status != 200 || client.body().size() != kSize) {
            state.SkipWithError("download failed");
        }
        state.SetIterationTime(clientSeconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(kSize) * state.iterations());
}

void BM_PlainLibcurl(benchmark::State& state) {
    Server& s = server();
    const std::string url = "https://127.0.0.1:" + std::to_string(s.peer->port()) + "/big.bin";
    for (auto _ : state) {
        CURL* handle = curl_easy_init();
        Bytes body;
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_CAINFO, s.roots.c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, keepBody);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
        const auto start = std::chrono::steady_clock::now();
        const CURLcode result = curl_easy_perform(handle);
        plainSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        curl_easy_cleanup(handle);
        if (result != CURLE_OK || body.size() != kSize) {
            state.SkipWithError("download failed");
        }
        state.SetIterationTime(plainSeconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(kSize) * state.iterations());
}

// The bundle of a verified client: every root of the system's store.
void BM_BundleFromSystemRoots(benchmark::State& state) {
    testsupport::ScopedEnvironment roots("SSL_CERT_FILE", std::nullopt);
    for (auto _ : state) {
        benchmark::DoNotOptimize(curl::caBundleText("", false));
    }
}

BENCHMARK(BM_ClientDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLibcurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BundleFromSystemRoots)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (clientSeconds > 0 && plainSeconds > 0) {
        std::printf("client/plain throughput ratio: %.3f\n", plainSeconds / clientSeconds);
    }
    return 0;
}
