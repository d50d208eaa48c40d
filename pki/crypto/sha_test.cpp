#include "pki/crypto/sha.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <iostream>
#include <numeric>
#include <random>
#include <string_view>
#include <vector>

#include "pki/crypto/sha_compress.h"
#include "pki/testing/test_hex.h"

namespace sha_test {

namespace {

using icrypto::makeShaEngine;
using testhex::ascii;
using testhex::toHex;

struct Vector {
    const char* oid;
    const char* message;
    const char* digest;
};

const char* const kTwoBlock448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(ShaTest, MatchesTheStandardExamples) {
    const Vector vectors[] = {
        {icrypto::kSha1Oid, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {icrypto::kSha1Oid, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {icrypto::kSha1Oid, kTwoBlock448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {icrypto::kSha224Oid, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
        {icrypto::kSha224Oid, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {icrypto::kSha256Oid, "",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {icrypto::kSha256Oid, "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {icrypto::kSha256Oid, kTwoBlock448,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {icrypto::kSha384Oid, "",
         "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f"
         "14898b95b"},
        {icrypto::kSha384Oid, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca"
         "134c825a7"},
        {icrypto::kSha512Oid, "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d"
         "2877eec2f63b931bd47417a81a538327af927da3e"},
        {icrypto::kSha512Oid, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c2"
         "3a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& v : vectors) {
        const auto engine = makeShaEngine(v.oid);
        EXPECT_EQ(toHex(engine->digest(ascii(v.message))), v.digest) << v.oid << " " << v.message;
    }
    EXPECT_EQ(toHex(icrypto::sha1Digest(ascii("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// RFC 4231, test cases 1 to 3 (its keys longer than a block are outside
// what the function takes).
TEST(ShaTest, HmacSha256MatchesRfc4231) {
    struct Case {
        Bytes key;
        std::string message;
        const char* mac;
    } cases[] = {
        {Bytes(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {ascii("Jefe"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Bytes(20, 0xaa), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toHex(icrypto::hmacSha256(c.key, ascii(c.message))), c.mac) << c.message;
    }
}

TEST(ShaTest, OnlyTheFiveOidsAreAccepted) {
    for (const char* text : {"SHA1", "SHA256", "1.3.14.3.2.26 ", " 2.16.840.1.101.3.4.2.1",
                             "2.16.840.1.101.3.4.2.5", ""}) {
        EXPECT_THROW(makeShaEngine(text), icrypto::UnsupportedShaAlgorithm) << text;
    }
    EXPECT_STREQ(icrypto::UnsupportedShaAlgorithm().what(), "Unsupported SHA algorithm");
}

TEST(ShaTest, Sha1StartsOverAfterFinalTheOthersAfterInit) {
    const auto sha1 = makeShaEngine(icrypto::kSha1Oid);
    sha1->init();
    sha1->update(ascii("abc"));
    EXPECT_EQ(toHex(sha1->final()), "a9993e364706816aba3e25717850c26c9cd0d89d");
    sha1->update(ascii(kTwoBlock448));
    EXPECT_EQ(toHex(sha1->final()), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");

    const auto sha256 = makeShaEngine(icrypto::kSha256Oid);
    sha256->init();
    sha256->update(ascii("abc"));
    sha256->final();
    sha256->init();
    sha256->update(ascii(kTwoBlock448));
    EXPECT_EQ(toHex(sha256->final()),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Our engines beside OpenSSL's on the padding boundaries, on splits and on
// random data.
class ShaIntegration : public ::testing::TestWithParam<const char*> {
protected:
    static Bytes reference(const char* oid, const Bytes& data) {
        const EVP_MD* md = EVP_get_digestbyname(OBJ_nid2sn(OBJ_txt2nid(oid)));
        Bytes out(EVP_MAX_MD_SIZE);
        unsigned int size = 0;
        EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr), 1);
        out.resize(size);
        return out;
    }

    Bytes random(size_t size) {
        Bytes data(size);
        for (auto& b : data) {
            b = static_cast<uint8_t>(rng_());
        }
        return data;
    }

    std::mt19937 rng_{7};
};

TEST_P(ShaIntegration, PaddingBoundaries) {
    const auto engine = makeShaEngine(GetParam());
    for (size_t size : {55u, 56u, 63u, 64u, 65u, 111u, 112u, 127u, 128u, 129u, 1000u}) {
        const Bytes data = random(size);
        EXPECT_EQ(engine->digest(data), reference(GetParam(), data)) << size;
    }
}

// The message's end and the digest in one call, with nothing before it (the
// whole message in one run) and after a few bytes given apart.
TEST_P(ShaIntegration, TheLastPartAndTheDigestInOneCall) {
    const auto engine = makeShaEngine(GetParam());
    for (size_t before : {0u, 5u}) {
        for (size_t size : {0u, 111u, 112u, 127u, 128u, 129u, 240u, 1000u}) {
            const Bytes data = random(before + size);
            const Bytes expected = reference(GetParam(), data);
            Bytes actual(expected.size());
            engine->init();
            engine->update(data.data(), before);
            engine->finishInto(data.data() + before, size, actual.data());
            EXPECT_EQ(actual, expected) << before << " + " << size;
        }
    }
}

TEST_P(ShaIntegration, SplitUpdatesIncludingEmptyOnes) {
    const auto engine = makeShaEngine(GetParam());
    for (int round = 0; round < 20; ++round) {
        const Bytes data = random(rng_() % 2000);
        engine->init();
        size_t at = 0;
        while (at < data.size()) {
            const size_t n = std::min<size_t>(rng_() % 150, data.size() - at);
            engine->update(Bytes(data.begin() + at, data.begin() + at + n));
            at += n;
        }
        engine->update(Bytes{});
        EXPECT_EQ(engine->final(), reference(GetParam(), data)) << data.size();
    }
}

INSTANTIATE_TEST_SUITE_P(AllEngines, ShaIntegration,
                         ::testing::Values(icrypto::kSha1Oid, icrypto::kSha224Oid,
                                           icrypto::kSha256Oid, icrypto::kSha384Oid,
                                           icrypto::kSha512Oid));

// Both block functions run here whatever the processor: the portable ones
// must agree with the SHA-extension ones.
TEST(ShaBlockFunctionsTest, PortableAndExtensionAgree) {
    if (!icrypto::detail::cpuHasShaExtensions()) {
        GTEST_SKIP()
            << "skip condition cpu-without-sha-extensions: no SHA extensions on this processor";
    }
    std::mt19937 rng(3);
    Bytes blocks(64 * 9);
    for (auto& b : blocks) {
        b = static_cast<uint8_t>(rng());
    }
    uint32_t portable1[5] = {1, 2, 3, 4, 5};
    uint32_t extension1[5] = {1, 2, 3, 4, 5};
    icrypto::detail::sha1CompressPortable(portable1, blocks.data(), 9);
    icrypto::detail::sha1CompressShaNi(extension1, blocks.data(), 9);
    EXPECT_TRUE(std::equal(portable1, portable1 + 5, extension1));

    uint32_t portable256[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t extension256[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    icrypto::detail::sha256CompressPortable(portable256, blocks.data(), 9);
    icrypto::detail::sha256CompressShaNi(extension256, blocks.data(), 9);
    EXPECT_TRUE(std::equal(portable256, portable256 + 8, extension256));
}

// Every SHA-512 block function this processor runs against the portable
// one, on odd and even block counts (the vector schedule works on pairs and
// schedules a lone last block twice), with the run split at every block
// between the message and its separately kept last blocks (a pair may take
// one block from each), and on unaligned input.
TEST(ShaBlockFunctionsTest, Sha512VariantsAgreeWithThePortableOne) {
    using Compress = void (*)(uint64_t*, const uint8_t*, size_t, const uint8_t*, size_t);
    struct Variant {
        const char* name;
        bool available;
        Compress compress;
    };
    const Variant variants[] = {
        {"bmi2", icrypto::detail::cpuHasBmi2(), icrypto::detail::sha512CompressBmi2},
        {"avx2", icrypto::detail::cpuHasAvx2AndBmi2(), icrypto::detail::sha512CompressAvx2},
        {"avx512", icrypto::detail::cpuHasAvx512VlAndBmi2(), icrypto::detail::sha512CompressAvx512},
    };
    std::mt19937 rng(5);
    Bytes input(128 * 7 + 1);
    for (auto& b : input) {
        b = static_cast<uint8_t>(rng());
    }
    const uint8_t* unaligned = input.data() + 1;
    for (const auto& variant : variants) {
        if (!variant.available) {
            std::cout << "[ SKIPPED  ] " << variant.name << " not on this processor\n";
            continue;
        }
        for (size_t count = 0; count <= 7; ++count) {
            uint64_t expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            icrypto::detail::sha512CompressPortable(expected, unaligned, count, nullptr, 0);
            for (size_t split = 0; split <= count; ++split) {
                const Bytes last(unaligned + 128 * split, unaligned + 128 * count);
                uint64_t actual[8] = {1, 2, 3, 4, 5, 6, 7, 8};
                variant.compress(actual, unaligned, split, last.data(), count - split);
                EXPECT_TRUE(std::equal(expected, expected + 8, actual))
                    << variant.name << " " << split << " + " << count - split;
            }
        }
    }
}

// A whole message through one SHA-512 block function, padded here (FIPS
// 180-4, 5.1.2 and 5.3.5), so that each variant, the portable fallback too,
// meets OpenSSL on complete messages and not only on states.
Bytes sha512Through(void (*compress)(uint64_t*, const uint8_t*, size_t, const uint8_t*, size_t),
                    const uint8_t* data, size_t size) {
    uint64_t state[8] = {0x6A09E667F3BCC908ull, 0xBB67AE8584CAA73Bull, 0x3C6EF372FE94F82Bull,
                         0xA54FF53A5F1D36F1ull, 0x510E527FADE682D1ull, 0x9B05688C2B3E6C1Full,
                         0x1F83D9ABFB41BD6Bull, 0x5BE0CD19137E2179ull};
    const size_t whole = size / 128;
    uint8_t tail[256] = {};
    const size_t rest = size - 128 * whole;
    std::copy(data + 128 * whole, data + size, tail);
    tail[rest] = 0x80;
    const size_t tailBlocks = rest < 112 ? 1 : 2;
    const uint64_t bits = 8ull * size;
    for (int i = 0; i < 8; ++i) {
        tail[128 * tailBlocks - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    compress(state, data, whole, tail, tailBlocks);
    Bytes digest;
    for (const uint64_t word : state) {
        for (int shift = 56; shift >= 0; shift -= 8) {
            digest.push_back(static_cast<uint8_t>(word >> shift));
        }
    }
    return digest;
}

// Every SHA-512 path this processor runs, the one the engine picks (with
// the message in parts and whole) and each block function, against OpenSSL
// on every length from 0 to 300 bytes (no, one and two whole blocks before
// the padding, the length field in the last block or alone in the next) and
// a few longer ones, at odd offsets.
TEST(ShaBlockFunctionsTest, Sha512PathsMatchOpenSslOnShortMessagesAtOddOffsets) {
    using Compress = void (*)(uint64_t*, const uint8_t*, size_t, const uint8_t*, size_t);
    struct Path {
        const char* name;
        bool available;
        Compress compress;  // null: the engine with its own choice
    };
    const Path paths[] = {
        {"engine", true, nullptr},
        {"engine, whole", true, nullptr},
        {"portable", true, icrypto::detail::sha512CompressPortable},
        {"bmi2", icrypto::detail::cpuHasBmi2(), icrypto::detail::sha512CompressBmi2},
        {"avx2", icrypto::detail::cpuHasAvx2AndBmi2(), icrypto::detail::sha512CompressAvx2},
        {"avx512", icrypto::detail::cpuHasAvx512VlAndBmi2(), icrypto::detail::sha512CompressAvx512},
    };
    std::vector<size_t> sizes(301);
    std::iota(sizes.begin(), sizes.end(), 0);
    sizes.insert(sizes.end(), {640, 1000, 2049});
    std::mt19937 rng(11);
    Bytes input(2049 + 8);
    for (auto& b : input) {
        b = static_cast<uint8_t>(rng());
    }
    const auto engine = makeShaEngine(icrypto::kSha512Oid);
    for (const auto& path : paths) {
        if (!path.available) {
            std::cout << "[ SKIPPED  ] " << path.name << " not on this processor\n";
            continue;
        }
        for (const size_t size : sizes) {
            const uint8_t* data = input.data() + 1 + 2 * (size % 4);
            Bytes expected(64);
            unsigned int length = 0;
            ASSERT_EQ(EVP_Digest(data, size, expected.data(), &length, EVP_sha512(), nullptr), 1);
            Bytes actual;
            if (path.compress == nullptr) {
                engine->init();
                if (std::string_view(path.name) == "engine") {
                    engine->update(data, size);
                    actual = engine->final();
                } else {
                    actual.resize(64);
                    engine->finishInto(data, size, actual.data());
                }
            } else {
                actual = sha512Through(path.compress, data, size);
            }
            EXPECT_EQ(toHex(actual), toHex(expected)) << path.name << " " << size;
        }
    }
}

}  // namespace

}  // namespace sha_test
