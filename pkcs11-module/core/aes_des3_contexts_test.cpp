#include "pkcs11-module/core/aes_des3_contexts.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <random>

#include "pki/testing/test_hex.h"

namespace {

using namespace kamvo;
using testhex::fromHex;
using testhex::toHex;

enum class Mode { Ecb, Cbc, Cfb, Cfb64, Ofb, Ctr };

// A fresh context of the mode; the data goes through it in pieces.
Bytes ours(bool aes, Mode mode, uint32_t direction, const Bytes& key, const Bytes& iv,
           const Bytes& data, std::vector<size_t> cuts = {}) {
    std::function<Status(const uint8_t*, uint8_t*, size_t)> process;
    std::function<void()> release;
    Status init = kCoreOk;
    if (aes) {
        AesContext* c = nullptr;
        switch (mode) {
            case Mode::Ecb:
                c = aesEcbNew();
                init = aesEcbInit(c, key.data(), key.size(), direction);
                process = [c](auto in, auto out, auto n) { return aesEcbProcess(c, in, out, n); };
                release = [c] { aesEcbFree(c); };
                break;
            case Mode::Cbc:
                c = aesCbcNew();
                init = aesCbcInit(c, iv.data(), key.data(), key.size(), direction);
                process = [c](auto in, auto out, auto n) { return aesCbcProcess(c, in, out, n); };
                release = [c] { aesCbcFree(c); };
                break;
            case Mode::Cfb:
            case Mode::Cfb64:
                c = aesCfbNew();
                init = aesCfbInit(c, iv.data(), key.data(), key.size(), direction,
                                  mode == Mode::Cfb ? kAesCfbFullBlock : kAesCfb64);
                process = [c](auto in, auto out, auto n) { return aesCfbProcess(c, in, out, n); };
                release = [c] { aesCfbFree(c); };
                break;
            case Mode::Ofb:
                c = aesOfbNew();
                init = aesOfbInit(c, iv.data(), key.data(), key.size());
                process = [c](auto in, auto out, auto n) { return aesOfbProcess(c, in, out, n); };
                release = [c] { aesOfbFree(c); };
                break;
            case Mode::Ctr:
                c = aesCtrNew();
                init = aesCtrInit(c, iv.data(), key.data(), key.size());
                process = [c](auto in, auto out, auto n) { return aesCtrProcess(c, in, out, n); };
                release = [c] { aesCtrFree(c); };
                break;
        }
    } else {
        Des3Context* c = nullptr;
        switch (mode) {
            case Mode::Ecb:
                c = des3EcbNew();
                init = des3EcbInit(c, key.data(), direction);
                process = [c](auto in, auto out, auto n) { return des3EcbProcess(c, in, out, n); };
                release = [c] { des3EcbFree(c); };
                break;
            case Mode::Cbc:
                c = des3CbcNew();
                init = des3CbcInit(c, iv.data(), key.data(), direction);
                process = [c](auto in, auto out, auto n) { return des3CbcProcess(c, in, out, n); };
                release = [c] { des3CbcFree(c); };
                break;
            case Mode::Cfb:
            case Mode::Cfb64:
                c = des3CfbNew();
                init = des3CfbInit(c, iv.data(), key.data(), direction);
                process = [c](auto in, auto out, auto n) { return des3CfbProcess(c, in, out, n); };
                release = [c] { des3CfbFree(c); };
                break;
            case Mode::Ofb:
                c = des3OfbNew();
                init = des3OfbInit(c, iv.data(), key.data());
                process = [c](auto in, auto out, auto n) { return des3OfbProcess(c, in, out, n); };
                release = [c] { des3OfbFree(c); };
                break;
            case Mode::Ctr:
                c = des3CtrNew();
                init = des3CtrInit(c, iv.data(), key.data());
                process = [c](auto in, auto out, auto n) { return des3CtrProcess(c, in, out, n); };
                release = [c] { des3CtrFree(c); };
                break;
        }
    }
    EXPECT_EQ(init, kCoreOk);
    Bytes out(data.size());
    size_t from = 0;
    cuts.push_back(data.size());
    for (size_t to : cuts) {
        EXPECT_EQ(process(data.data() + from, out.data() + from, to - from), kCoreOk);
        from = to;
    }
    release();
    return out;
}

Bytes openssl(const char* name, bool encrypt, const Bytes& key, const Bytes& iv,
              const Bytes& data) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 32);
    int written = 0;
    int tail = 0;
    const bool ok = cipher != nullptr &&
                    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(),
                                      iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &written, data.data(),
                                     static_cast<int>(data.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + written, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    EXPECT_TRUE(ok) << name;
    out.resize(static_cast<size_t>(written + tail));
    return out;
}

TEST(AesDes3ContextsTest, PublishedVectors) {
    // FIPS 197 C.3 through an AES-256 ECB context, both ways.
    const Bytes key256 =
        fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
    const Bytes cipher = ours(true, Mode::Ecb, 0, key256, {}, plain);
    EXPECT_EQ(toHex(cipher), "8ea2b7ca516745bfeafc49904b496089");
    EXPECT_EQ(ours(true, Mode::Ecb, 1, key256, {}, cipher), plain);
    // SP 800-38A F.2.1 and F.5.1, first blocks.
    const Bytes key128 = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes p1 = fromHex("6bc1bee22e409f96e93d7e117393172a");
    EXPECT_EQ(
        toHex(ours(true, Mode::Cbc, 0, key128, fromHex("000102030405060708090a0b0c0d0e0f"), p1)),
        "7649abac8119b246cee98e9b12e9197d");
    EXPECT_EQ(
        toHex(ours(true, Mode::Ctr, 0, key128, fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), p1)),
        "874d6191b620e3261bef6864990db6ce");
}

TEST(AesDes3ContextsTest, ModesMatchOpenSslInPieces) {
    std::mt19937 random(197);
    auto bytes = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) {
            x = static_cast<uint8_t>(random());
        }
        return b;
    };
    struct Case {
        bool aes;
        size_t keySize;
        Mode mode;
        const char* name;
    } cases[] = {
        {true, 16, Mode::Ecb, "AES-128-ECB"},   {true, 24, Mode::Cbc, "AES-192-CBC"},
        {true, 32, Mode::Cfb, "AES-256-CFB"},   {true, 16, Mode::Ofb, "AES-128-OFB"},
        {true, 32, Mode::Ctr, "AES-256-CTR"},   {false, 24, Mode::Ecb, "DES-EDE3-ECB"},
        {false, 24, Mode::Cbc, "DES-EDE3-CBC"}, {false, 24, Mode::Cfb, "DES-EDE3-CFB"},
        {false, 24, Mode::Ofb, "DES-EDE3-OFB"},
    };
    for (const auto& c : cases) {
        const size_t n = c.aes ? 16 : 8;
        const bool whole = c.mode == Mode::Ecb || c.mode == Mode::Cbc;
        const Bytes key = bytes(c.keySize);
        const Bytes iv = c.mode == Mode::Ecb ? Bytes{} : bytes(n);
        const Bytes data = bytes(whole ? 7 * n : 7 * n - 3);
        const std::vector<size_t> cuts =
            whole ? std::vector<size_t>{n, 4 * n} : std::vector<size_t>{3, n + 5, 4 * n};
        const Bytes expected = openssl(c.name, true, key, iv, data);
        EXPECT_EQ(ours(c.aes, c.mode, 0, key, iv, data, cuts), expected) << c.name;
        EXPECT_EQ(ours(c.aes, c.mode, 1, key, iv, expected, cuts), data) << c.name;
    }
}

// CFB-64 over AES: each 8-byte segment is XORed with the first half of
// AES(register), and the register moves on by the 8 ciphertext bytes.
TEST(AesDes3ContextsTest, AesCfb64FollowsTheOpenSslBlock) {
    const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f");
    Bytes reg = fromHex("f0e0d0c0b0a090807060504030201000");
    Bytes data(45);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(7 * i);
    }
    Bytes expected;
    for (size_t done = 0; done < data.size(); done += 8) {
        const Bytes gamma = openssl("AES-128-ECB", true, key, {}, reg);
        const size_t take = std::min<size_t>(8, data.size() - done);
        Bytes segment(8);
        for (size_t i = 0; i < take; ++i) {
            segment[i] = data[done + i] ^ gamma[i];
            expected.push_back(segment[i]);
        }
        reg.erase(reg.begin(), reg.begin() + 8);
        reg.insert(reg.end(), segment.begin(), segment.end());
    }
    const Bytes iv = fromHex("f0e0d0c0b0a090807060504030201000");
    EXPECT_EQ(ours(true, Mode::Cfb64, 0, key, iv, data, {5, 13, 16}), expected);
    EXPECT_EQ(ours(true, Mode::Cfb64, 1, key, iv, expected, {7}), data);
}

TEST(AesDes3ContextsTest, DecryptionInPlaceEqualsSeparateBuffers) {
    const Bytes key(32, 0x24);
    const Bytes iv(16, 0x81);
    Bytes plain(48);
    for (size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<uint8_t>(i);
    }
    const Bytes cbc = ours(true, Mode::Cbc, 0, key, iv, plain);
    Bytes buffer = cbc;
    AesContext* c = aesCbcNew();
    ASSERT_EQ(aesCbcInit(c, iv.data(), key.data(), 32, 1), kCoreOk);
    ASSERT_EQ(aesCbcProcess(c, buffer.data(), buffer.data(), 48), kCoreOk);
    aesCbcFree(c);
    EXPECT_EQ(buffer, plain);

    const Bytes cfb = ours(true, Mode::Cfb, 0, key, iv, plain);
    buffer = cfb;
    c = aesCfbNew();
    ASSERT_EQ(aesCfbInit(c, iv.data(), key.data(), 32, 1, kAesCfbFullBlock), kCoreOk);
    ASSERT_EQ(aesCfbProcess(c, buffer.data(), buffer.data(), 20), kCoreOk);
    ASSERT_EQ(aesCfbProcess(c, buffer.data() + 20, buffer.data() + 20, 28), kCoreOk);
    aesCfbFree(c);
    EXPECT_EQ(buffer, plain);

    const Bytes ofb = ours(true, Mode::Ofb, 0, key, iv, plain);
    buffer = ofb;
    c = aesOfbNew();
    ASSERT_EQ(aesOfbInit(c, iv.data(), key.data(), 32), kCoreOk);
    ASSERT_EQ(aesOfbProcess(c, buffer.data(), buffer.data(), 48), kCoreOk);
    aesOfbFree(c);
    EXPECT_EQ(buffer, plain);
}

TEST(AesDes3ContextsTest, CounterWrapsAndRefusals) {
    const Bytes key(16, 0x42);
    const Bytes ones(16, 0xFF);
    const Bytes stream = ours(true, Mode::Ctr, 0, key, ones, Bytes(32, 0));
    const Bytes blocks = ours(true, Mode::Ecb, 0, key, {}, [&] {
        Bytes b = ones;
        b.resize(32, 0);
        return b;
    }());
    EXPECT_EQ(stream, blocks);

    uint8_t buffer[32] = {};
    AesContext* cbc = aesCbcNew();
    EXPECT_EQ(aesCbcInit(cbc, buffer, key.data(), 20, 0), kCoreWrongKeyType);
    EXPECT_EQ(aesCbcInit(cbc, buffer, key.data(), 16, 2), kCoreBadHandle);
    EXPECT_EQ(aesCbcProcess(cbc, buffer, buffer, 16), kCoreBadHandle);
    ASSERT_EQ(aesCbcInit(cbc, buffer, key.data(), 16, 0), kCoreOk);
    EXPECT_EQ(aesCbcProcess(cbc, buffer, buffer, 15), kCoreBadDataLength);
    // A Free of another kind leaves the record alone.
    aesEcbFree(cbc);
    EXPECT_EQ(aesCbcProcess(cbc, buffer, buffer, 16), kCoreOk);
    aesCbcFree(cbc);
    AesContext* cfb = aesCfbNew();
    EXPECT_EQ(aesCfbInit(cfb, buffer, key.data(), 16, 0, 4), kCoreBadArgument);
    aesCfbFree(cfb);

    Des3Context* des = des3CbcNew();
    ASSERT_EQ(des3CbcInit(des, buffer, Bytes(24, 1).data(), 1), kCoreOk);
    EXPECT_EQ(des3CbcProcess(des, buffer, buffer, 0), kCoreOk);
    des3CbcFree(des);
}

}  // namespace
