// Hex and Base64 codecs on 16 MiB, with OpenSSL's Base64 block codec on the
// same data in the same run. Every figure is counted in bytes of binary data,
// so encode and decode rates of both sides compare directly.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/hex.h"

namespace {

constexpr std::size_t kDataSize = 16 * 1024 * 1024;

const Bytes& data() {
    static const Bytes bytes = [] {
        std::mt19937_64 generator(2024);
        Bytes random(kDataSize);
        for (auto& byte : random) {
            byte = static_cast<uint8_t>(generator());
        }
        return random;
    }();
    return bytes;
}

const std::string& hexText() {
    static const std::string text = utils::toHex(data());
    return text;
}

const std::string& base64Text() {
    static const std::string text = utils::base64Encode(data());
    return text;
}

void countBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kDataSize));
}

void BM_HexEncode(benchmark::State& state) {
    const Bytes& input = data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(utils::toHex(input));
    }
    countBytes(state);
}

void BM_HexDecode(benchmark::State& state) {
    const std::string& input = hexText();
    for (auto _ : state) {
        benchmark::DoNotOptimize(utils::fromHex(input));
    }
    countBytes(state);
}

// The codec alone, into a buffer that stays mapped: what a call costs without
// the first touch of a fresh output buffer (above 32 MiB glibc maps a new one
// on every call).
void BM_HexEncodeChunk(benchmark::State& state) {
    const Bytes& input = data();
    std::string out(2 * input.size(), '\0');
    for (auto _ : state) {
        utils::hexEncodeChunk(input.data(), input.data() + input.size(), out.data());
        benchmark::ClobberMemory();
    }
    countBytes(state);
}

void BM_HexDecodeChunk(benchmark::State& state) {
    const std::string& input = hexText();
    Bytes out(input.size() / 2);
    for (auto _ : state) {
        utils::hexDecodeChunk(input.data(), input.data() + input.size(), out.data());
        benchmark::ClobberMemory();
    }
    countBytes(state);
}

void BM_HexEncodeParallel(benchmark::State& state) {
    const Bytes& input = data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(utils::toHexParallel(input));
    }
    countBytes(state);
}

void BM_HexDecodeParallel(benchmark::State& state) {
    const std::string& input = hexText();
    for (auto _ : state) {
        benchmark::DoNotOptimize(utils::fromHexParallel(input));
    }
    countBytes(state);
}

void BM_Base64Encode(benchmark::State& state) {
    const Bytes& input = data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(utils::base64Encode(input));
    }
    countBytes(state);
}

void BM_Base64Decode(benchmark::State& state) {
    const std::string& input = base64Text();
    for (auto _ : state) {
        benchmark::DoNotOptimize(utils::base64Decode(input));
    }
    countBytes(state);
}

// Our codecs return a new buffer on every call; OpenSSL is given a new one of
// the same size on every call too, so both sides pay for the allocation.
void BM_OpenSslBase64Encode(benchmark::State& state) {
    const Bytes& input = data();
    for (auto _ : state) {
        std::string out(4 * ((input.size() + 2) / 3) + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                            input.data(), static_cast<int>(input.size()));
        benchmark::DoNotOptimize(written);
        benchmark::DoNotOptimize(out.data());
    }
    countBytes(state);
}

void BM_OpenSslBase64Decode(benchmark::State& state) {
    const std::string& input = base64Text();
    for (auto _ : state) {
        Bytes out(input.size() / 4 * 3);
        const int written =
            EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(input.data()),
                            static_cast<int>(input.size()));
        if (written < 0) {
            state.SkipWithError("EVP_DecodeBlock failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    countBytes(state);
}

BENCHMARK(BM_HexEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HexDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HexEncodeChunk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HexDecodeChunk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HexEncodeParallel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HexDecodeParallel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslBase64Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslBase64Decode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
