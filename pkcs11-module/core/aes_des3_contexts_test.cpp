/*
 * Drives the AES and Triple DES mode objects through their factories and compares the bytes with
 * published vectors, with OpenSSL and with streams built step by step in the test. The helper make
 * picks the class for a cipher and mode, and ours pushes one message through one fresh object in
 * pieces, so register and key-stream position must survive from call to call. Encryption runs with
 * direction 0 and decryption with direction 1, mostly over the same key and IV. The last two tests
 * call process directly, to overlap its buffers and to provoke the refusals that ours would report
 * as failures.
 */
#include "pkcs11-module/core/aes_des3_contexts.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "pki/testing/openssl_cipher.h"
#include "pki/testing/test_hex.h"

namespace {

using namespace kamvo;
using testhex::fromHex;
using testhex::toHex;

// Cfb feeds back a whole block and Cfb64 eight bytes. The two differ for AES alone, since a Triple
// DES block is itself eight bytes.
enum class Mode { Ecb, Cbc, Cfb, Cfb64, Ofb, Ctr };

// The direction is dropped for OFB and CTR, which XOR the same key stream either way, and the IV
// is dropped for ECB. Callers may therefore pass every argument for every mode.
Result<std::unique_ptr<CipherMode>> make(bool aes, Mode mode, uint32_t direction, const Bytes& key,
                                         const Bytes& iv) {
    if (aes) {
        // Each enumerator returns from this switch, so an AES request does not run on into the
        // Triple DES switch below.
        switch (mode) {
            case Mode::Ecb:
                return AesEcb::make(key, direction);
            case Mode::Cbc:
                return AesCbc::make(key, iv, direction);
            case Mode::Cfb:
                return AesCfb::make(key, iv, direction, kAesCfbFullBlock);
            case Mode::Cfb64:
                return AesCfb::make(key, iv, direction, kAesCfb64);
            case Mode::Ofb:
                return AesOfb::make(key, iv);
            case Mode::Ctr:
                return AesCtr::make(key, iv);
        }
    }
    switch (mode) {
        case Mode::Ecb:
            return Des3Ecb::make(key, direction);
        case Mode::Cbc:
            return Des3Cbc::make(key, iv, direction);
        case Mode::Cfb:
        case Mode::Cfb64:
            return Des3Cfb::make(key, iv, direction, Des3Blocks::kBlock);
        case Mode::Ofb:
            return Des3Ofb::make(key, iv);
        case Mode::Ctr:
            return Des3Ctr::make(key, iv);
    }
    // Reached for a value outside the enumerators; it gives the function a result on that path
    // too.
    return kCoreBadMode;
}

// A fresh mode object; the data goes through it in pieces.
Bytes ours(bool aes, Mode mode, uint32_t direction, const Bytes& key, const Bytes& iv,
           const Bytes& data, std::vector<size_t> cuts = {}) {
    auto made = make(aes, mode, direction, key, iv);
    EXPECT_EQ(made.status(), kStatusOk);
    // EXPECT_EQ records a failure and carries on, so this return keeps the loop from using a mode
    // object that was not made.
    if (!made.ok()) {
        return {};
    }
    Bytes out(data.size());
    size_t from = 0;
    // The cuts are ascending end offsets, not lengths, and the full size closes the list. For 45
    // bytes and cuts 5, 13 and 16 the pieces are 5, 8, 3 and 29 bytes long.
    cuts.push_back(data.size());
    for (size_t to : cuts) {
        // Input and output advance together through the same object; a new object per piece would
        // restart from the IV.
        const auto done = made.value()->process(std::span(data).subspan(from, to - from),
                                                std::span(out).subspan(from, to - from));
        EXPECT_EQ(done.status(), kStatusOk);
        EXPECT_EQ(done.value(), to - from);
        from = to;
    }
    return out;
}

TEST(AesDes3ContextsTest, PublishedVectors) {
    // FIPS 197 C.3 through an AES-256 ECB context, both ways.
    const Bytes key256 =
        fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
    const Bytes cipher = ours(true, Mode::Ecb, 0, key256, {}, plain);
    EXPECT_EQ(toHex(cipher), "8ea2b7ca516745bfeafc49904b496089");
    // The ciphertext just produced is fed back, so a schedule that is right in one direction only
    // is caught.
    EXPECT_EQ(ours(true, Mode::Ecb, 1, key256, {}, cipher), plain);
    // SP 800-38A F.2.1 and F.5.1, first blocks.
    const Bytes key128 = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes p1 = fromHex("6bc1bee22e409f96e93d7e117393172a");
    EXPECT_EQ(
        toHex(ours(true, Mode::Cbc, 0, key128, fromHex("000102030405060708090a0b0c0d0e0f"), p1)),
        "7649abac8119b246cee98e9b12e9197d");
    // With a single block the result is the encrypted IV XORed with p1; how the counter advances
    // is left to the later tests.
    EXPECT_EQ(
        toHex(ours(true, Mode::Ctr, 0, key128, fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), p1)),
        "874d6191b620e3261bef6864990db6ce");
}

TEST(AesDes3ContextsTest, ModesMatchOpenSslInPieces) {
    // The fixed seed makes each run use the same keys, IVs and data, so a failure can be repeated.
    std::mt19937 random(197);
    auto bytes = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) {
            x = static_cast<uint8_t>(random());
        }
        return b;
    };
    // The name selects the OpenSSL cipher while the other fields select ours, so key size and mode
    // must agree with it in each row.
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
        // ECB and CBC refuse lengths that are not whole blocks; the other modes get a message that
        // ends inside one.
        const bool whole = c.mode == Mode::Ecb || c.mode == Mode::Cbc;
        const Bytes key = bytes(c.keySize);
        const Bytes iv = c.mode == Mode::Ecb ? Bytes{} : bytes(n);
        // For AES this is 112 bytes in whole blocks or 109 for a stream mode; for Triple DES it is
        // 56 or 53.
        const Bytes data = bytes(whole ? 7 * n : 7 * n - 3);
        // An AES stream is cut at 3, 21 and 64: inside the first block, five bytes into the
        // second, and on a block boundary. That covers stopping and resuming both in the middle of
        // a key-stream block and at its end.
        const std::vector<size_t> cuts =
            whole ? std::vector<size_t>{n, 4 * n} : std::vector<size_t>{3, n + 5, 4 * n};
        const Bytes expected = testopenssl::cipher(c.name, true, key, iv, data);
        EXPECT_EQ(ours(c.aes, c.mode, 0, key, iv, data, cuts), expected) << c.name;
        // Decryption starts from OpenSSL's ciphertext rather than ours, so it is checked
        // independently of our encryption.
        EXPECT_EQ(ours(c.aes, c.mode, 1, key, iv, expected, cuts), data) << c.name;
    }
}

// CFB-64 over AES: each 8-byte segment is XORed with the first half of
// AES(register), and the register moves on by the 8 ciphertext bytes.
TEST(AesDes3ContextsTest, AesCfb64FollowsTheOpenSslBlock) {
    const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f");
    // The model of the shift register, starting as the IV and holding 16 bytes after each step.
    Bytes reg = fromHex("f0e0d0c0b0a090807060504030201000");
    Bytes data(45);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(7 * i);
    }
    Bytes expected;
    // The 45 bytes make five full segments and a last one of 5 bytes. Each step encrypts the whole
    // register but uses just the first 8 bytes of the result.
    for (size_t done = 0; done < data.size(); done += 8) {
        const Bytes gamma = testopenssl::cipher("AES-128-ECB", true, key, {}, reg);
        const size_t take = std::min<size_t>(8, data.size() - done);
        Bytes segment(8);
        for (size_t i = 0; i < take; ++i) {
            segment[i] = data[done + i] ^ gamma[i];
            expected.push_back(segment[i]);
        }
        // The oldest 8 bytes leave at the front and the ciphertext enters at the back. After the
        // short last segment the zero filling enters too, but the loop ends before that register
        // is used.
        reg.erase(reg.begin(), reg.begin() + 8);
        reg.insert(reg.end(), segment.begin(), segment.end());
    }
    // The loop has moved reg on, so the starting value is written out again.
    const Bytes iv = fromHex("f0e0d0c0b0a090807060504030201000");
    // The cuts at 5 and 13 fall inside a segment and the one at 16 falls between two, so unused
    // key stream has to be kept in the first two cases.
    EXPECT_EQ(ours(true, Mode::Cfb64, 0, key, iv, data, {5, 13, 16}), expected);
    EXPECT_EQ(ours(true, Mode::Cfb64, 1, key, iv, expected, {7}), data);
}

// CBC and CFB decryption need the ciphertext for the next block's chaining, yet in place the
// plaintext overwrites it. The mode has to save it first, and this test fails if it does not.
TEST(AesDes3ContextsTest, DecryptionInPlaceEqualsSeparateBuffers) {
    const Bytes key(32, 0x24);
    const Bytes iv(16, 0x81);
    Bytes plain(48);
    for (size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<uint8_t>(i);
    }
    for (const Mode mode : {Mode::Cbc, Mode::Cfb, Mode::Ofb}) {
        Bytes buffer = ours(true, mode, 0, key, iv, plain);
        auto made = make(true, mode, 1, key, iv);
        ASSERT_TRUE(made.ok());
        // CFB in two pieces, the first ending inside a block.
        const size_t first = mode == Mode::Cfb ? 20 : 48;
        // For CFB the first call covers 20 bytes, one block and four bytes of the next, and the
        // second call the remaining 28. CBC and OFB take all 48 at once.
        const std::span<uint8_t> whole(buffer);
        ASSERT_TRUE(made.value()->process(whole.first(first), whole.first(first)).ok());
        // For CBC and OFB this span is empty, so the call also checks that a length of 0 succeeds
        // after real data.
        ASSERT_TRUE(made.value()->process(whole.subspan(first), whole.subspan(first)).ok());
        EXPECT_EQ(buffer, plain) << static_cast<int>(mode);
    }
}

TEST(AesDes3ContextsTest, CounterWrapsAndRefusals) {
    const Bytes key(16, 0x42);
    const Bytes ones(16, 0xFF);
    // Encrypting zeros yields the bare key stream, which can be compared directly with encrypted
    // counter blocks.
    const Bytes stream = ours(true, Mode::Ctr, 0, key, ones, Bytes(32, 0));
    // The expected counters are sixteen 0xFF bytes and then sixteen zeros: adding one carries
    // through the whole block and drops the final carry.
    const Bytes blocks = ours(true, Mode::Ecb, 0, key, {}, [&] {
        Bytes b = ones;
        b.resize(32, 0);
        return b;
    }());
    EXPECT_EQ(stream, blocks);

    uint8_t buffer[32] = {};
    const std::span<const uint8_t> iv(buffer, 16);
    // A key that is present but 20 bytes long is a wrong key type, whereas the missing key two
    // checks below is a bad handle.
    EXPECT_EQ(AesCbc::make(std::span(key.data(), 20), iv, 0).status(), kCoreWrongKeyType);
    EXPECT_EQ(AesCbc::make(key, iv, 2).status(), kCoreBadHandle);
    EXPECT_EQ(AesCbc::make({}, iv, 0).status(), kCoreBadHandle);
    EXPECT_EQ(AesCtr::make(key, {}).status(), kCoreBadHandle);
    auto cbc = AesCbc::make(key, iv, 0);
    ASSERT_TRUE(cbc.ok());
    EXPECT_EQ(cbc.value()->process(std::span(buffer, 15), std::span(buffer, 15)).status(),
              kCoreBadDataLength);
    // Less room than input.
    EXPECT_EQ(cbc.value()->process(std::span(buffer, 16), std::span(buffer, 8)).status(),
              kCoreBufferTooSmall);
    EXPECT_EQ(AesCfb::make(key, iv, 0, 4).status(), kCoreBadArgument);

    const Bytes desKey(24, 1);
    auto des = Des3Cbc::make(desKey, std::span(buffer, 8), 1);
    ASSERT_TRUE(des.ok());
    // Zero is a whole number of blocks, so even CBC accepts empty spans and reports 0 bytes.
    const auto none = des.value()->process({}, {});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value(), 0u);
    EXPECT_EQ(Des3Ecb::make({}, 0).status(), kCoreBadHandle);
    // 21 bytes (a generated key's 168 bits) are the key with three zero bytes.
    Bytes padded = Bytes(21, 0x5B);
    const Bytes block(8, 0x11);
    const Bytes shortKeyed = ours(false, Mode::Ecb, 0, padded, {}, block);
    // Growing the key to 24 bytes appends three zeros, so both calls should build the same
    // schedule.
    padded.resize(24, 0);
    EXPECT_EQ(shortKeyed, ours(false, Mode::Ecb, 0, padded, {}, block));
}

}  // namespace
