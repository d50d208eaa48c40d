#pragma once

// The GOST engine's Kuznyechik beside ours, the same way in the crypto
// core's and the pki library's benchmarks: a cipher context set up once and
// fed the first state.range(0) bytes of the data per iteration; the MAC
// keyed anew for every message.

#include <benchmark/benchmark.h>

#include "common/bytes.h"
#include "pki/crypto/gost_engine_peer.h"

namespace benchengine {

inline void setThroughput(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

inline void kuznyechikCipher(benchmark::State& state, int nid, bool decrypt, const Bytes& key,
                             const Bytes& iv, const Bytes& data) {
    if (gostpeer::engine() == nullptr) {
        state.SkipWithError("the OpenSSL GOST engine does not load");
        return;
    }
    const EVP_CIPHER* cipher = ENGINE_get_cipher(gostpeer::engine(), nid);
    if (cipher == nullptr) {
        state.SkipWithError("no such cipher");
        return;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, gostpeer::engine(), key.data(), iv.data(), decrypt ? 0 : 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    const auto size = static_cast<int>(state.range(0));
    Bytes out(static_cast<size_t>(size) + 64);
    for (auto _ : state) {
        int length = 0;
        EVP_CipherUpdate(ctx, out.data(), &length, data.data(), size);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    setThroughput(state);
}

inline void kuznyechikMac(benchmark::State& state, const Bytes& key, const Bytes& data) {
    if (gostpeer::engine() == nullptr) {
        state.SkipWithError("the OpenSSL GOST engine does not load");
        return;
    }
    const EVP_MD* md = ENGINE_get_digest(gostpeer::engine(), NID_kuznyechik_mac);
    EVP_PKEY* pkey = EVP_PKEY_new_mac_key(NID_kuznyechik_mac, gostpeer::engine(), key.data(),
                                          static_cast<int>(key.size()));
    if (md == nullptr || pkey == nullptr) {
        state.SkipWithError("no Kuznyechik MAC in the engine");
        EVP_PKEY_free(pkey);
        return;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        uint8_t mac[EVP_MAX_MD_SIZE];
        size_t size = sizeof mac;
        EVP_DigestSignInit(ctx, nullptr, md, nullptr, pkey);
        EVP_DigestSignUpdate(ctx, data.data(), static_cast<size_t>(state.range(0)));
        EVP_DigestSignFinal(ctx, mac, &size);
        benchmark::DoNotOptimize(mac);
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    setThroughput(state);
}

}  // namespace benchengine
