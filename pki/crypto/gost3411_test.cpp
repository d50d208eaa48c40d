/*
 * Checks the GOST R 34.11-94 hash against known digests under the test and CryptoPro substitution
 * sets, and against itself when a message is cut into pieces or a context is used again. hashWith
 * gives the reference result: a new context, the whole message in one update, then final. The last
 * test drives the flat record functions directly, where a hash record must be initialised from a
 * ready substitution-box record before it takes data.
 */
#include "pki/crypto/gost3411.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pki/crypto/icrypto_errors.h"
#include "pki/testing/test_hex.h"

namespace gost3411_test {

namespace {

using icrypto::Gost28147;
using icrypto::Gost3411;
using testhex::ascii;
using testhex::fromHex;
using testhex::toHex;

const Bytes kZeroStart(32, 0);

// Builds a new cipher and context on each call, so nothing carries over from an earlier message.
// By default the digest comes least significant byte first.
Bytes hashWith(int sboxSet, const Bytes& data, bool reversed = false) {
    const Gost28147 cipher(sboxSet);
    Gost3411 hash(cipher, kZeroStart);
    hash.update(data);
    return hash.final(reversed);
}

Bytes reversedCopy(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// The digest is hex in the order that final(false) returns.
struct Vector {
    const char* message;
    const char* digest;
};

TEST(Gost3411Test, TestParameterSetMatchesPublishedDigests) {
    // The lengths matter: the 32-byte message fills the buffer exactly and is hashed in final,
    // while the 50-byte one has a block hashed in update and leaves 18 bytes to be padded.
    const Vector vectors[] = {
        {"This is message, length=32 bytes",
         "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa"},
        {"Suppose the original message has length = 50 bytes",
         "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208"},
        {"abc", "f3134348c44fb1b2a277729e2285ebb5cb5e0f29c975bc753b70497c06a4d51d"},
        {"The quick brown fox jumps over the lazy dog",
         "77b7fa410c9ac58a25f49bca7d0468c9296529315eaca76bd1a10f376d1f4294"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(toHex(hashWith(icrypto::kSboxHashTest, ascii(v.message))), v.digest) << v.message;
        EXPECT_EQ(hashWith(icrypto::kSboxHashTest, ascii(v.message), true),
                  reversedCopy(fromHex(v.digest)))
            << v.message;
    }
}

// The empty message hashes one block of zeros before the length and the sum,
// as the standard's algorithm reads and as OpenSSL's GOST engine does; some
// published tables list a digest that skips that block.
TEST(Gost3411Test, CryptoProParameterSetMatchesPublishedDigests) {
    const Vector vectors[] = {
        {"", "3f25bc1fbbce27ca10fb1958f319473ae7e17482c3b53ecf47a7e2de8aabe4c8"},
        {"abc", "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(toHex(hashWith(icrypto::kSboxHashCryptoPro, ascii(v.message))), v.digest)
            << v.message;
    }
}

TEST(Gost3411Test, SplittingTheMessageDoesNotChangeTheDigest) {
    // The sizes sit on and beside the 32-byte block edges; 200 is six blocks and 8 bytes.
    for (size_t size : {0u, 1u, 31u, 32u, 33u, 64u, 65u, 200u}) {
        Bytes message(size);
        for (size_t i = 0; i < size; ++i) {
            // The factor 7 is odd, so no byte value repeats within 200 bytes and a lost or swapped
            // piece changes the input.
            message[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        const Bytes whole = hashWith(icrypto::kSboxHashCryptoPro, message);

        const Gost28147 cipher(icrypto::kSboxHashCryptoPro);
        Gost3411 byteByByte(cipher, kZeroStart);
        // An empty update must leave the state as it was.
        byteByByte.update(Bytes{});
        for (uint8_t b : message) {
            // Single bytes go through the buffer throughout and do not reach the loop that hashes
            // blocks straight from the caller's data.
            byteByByte.update(&b, 1);
        }
        EXPECT_EQ(byteByByte.final(false), whole) << size;

        Gost3411 chunks(cipher, kZeroStart);
        // 13 does not divide 32, so pieces cross block edges: the third covers bytes 26 to 38, of
        // which 6 complete the first block and 7 begin the next.
        for (size_t at = 0; at < size; at += 13) {
            const size_t n = std::min<size_t>(13, size - at);
            chunks.update(message.data() + at, n);
        }
        EXPECT_EQ(chunks.final(false), whole) << size;
    }
}

TEST(Gost3411Test, FinalStartsANewMessageUnderTheSameParameters) {
    // A start vector other than zero shows whether the reset after final restores it rather than
    // clearing the chaining value.
    const Bytes start = fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    const Gost28147 cipher(icrypto::kSboxHashTest);
    Gost3411 reused(cipher, start);
    reused.update(ascii("first message"));
    const Bytes first = reused.final(false);
    reused.update(ascii("second"));
    const Bytes second = reused.final(false);

    // Hashes the same two messages in the opposite order, so state left over from either one would
    // break a comparison.
    Gost3411 fresh(cipher, start);
    fresh.update(ascii("second"));
    EXPECT_EQ(second, fresh.final(false));
    fresh.update(ascii("first message"));
    EXPECT_EQ(first, fresh.final(false));
    // The start vector is part of the parameters.
    EXPECT_NE(first, hashWith(icrypto::kSboxHashTest, ascii("first message")));
}

TEST(Gost3411Test, OneShotIsTheReversedTestParameterDigest) {
    const Bytes data = ascii("Suppose the original message has length = 50 bytes");
    EXPECT_EQ(icrypto::gost3411Hash(data), hashWith(icrypto::kSboxHashTest, data, true));
    // These are the bytes of the published digest above read backwards: that one ends in 62f55208,
    // this one starts with 0852f562.
    EXPECT_EQ(toHex(icrypto::gost3411Hash(data)),
              "0852f5623b89dd57aeb4781fe54df14eeafbc1350613763a0d770aa657ba1a47");
}

TEST(Gost3411Test, ShortStartVectorIsRefused) {
    const Gost28147 cipher(icrypto::kSboxHashTest);
    // One byte short of the 32 that the constructor reads.
    EXPECT_THROW(Gost3411(cipher, Bytes(31, 0)), icrypto::Gost3411Error);
}

TEST(Gost3411FlatTest, ChecksReadiness) {
    icrypto::HashRecord* record = icrypto::hashNew();
    ASSERT_NE(record, nullptr);
    uint8_t digest[32];
    // The readiness check comes before the data is touched, so the unset digest buffer is not read
    // here.
    EXPECT_EQ(icrypto::hashUpdate(record, digest, 1), icrypto::kNotReady);
    EXPECT_EQ(icrypto::hashFinal(record, digest), icrypto::kNotReady);

    icrypto::SboxRecord* sbox = icrypto::sboxNew();
    // A substitution-box record that was allocated but not initialised is refused too, and the
    // hash record stays unready.
    EXPECT_EQ(icrypto::hashInit(record, sbox, digest), icrypto::kNotReady);
    ASSERT_EQ(icrypto::sboxInit(sbox, icrypto::kSboxHashTest), icrypto::kOk);
    const uint8_t zeros[32] = {};
    ASSERT_EQ(icrypto::hashInit(record, sbox, zeros), icrypto::kOk);
    ASSERT_EQ(icrypto::hashUpdate(record, reinterpret_cast<const uint8_t*>("abc"), 3),
              icrypto::kOk);
    ASSERT_EQ(icrypto::hashFinal(record, digest), icrypto::kOk);
    // The flat layer writes the most significant byte first, so this is the "abc" digest of the
    // first test reversed.
    EXPECT_EQ(toHex(Bytes(digest, digest + 32)),
              "1dd5a4067c49703b75bc75c9290f5ecbb5eb85229e7277a2b2b14fc4484313f3");
    icrypto::hashFree(record);
    icrypto::sboxFree(sbox);
}

}  // namespace

}  // namespace gost3411_test
