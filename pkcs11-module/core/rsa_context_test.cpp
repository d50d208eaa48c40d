#include "pkcs11-module/core/rsa_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/bytes.h"
#include "pkcs11-module/testing/rsa_test_keys.h"

namespace rsa_context_test {

namespace {

using namespace kamvo;
using Rsa = std::unique_ptr<RsaContext>;

Rsa loaded(uint32_t bits, uint32_t exponent, const Bytes& privateExponent, const Bytes& modulus) {
    Result<Rsa> made = RsaContext::make(bits, exponent, privateExponent, modulus);
    EXPECT_EQ(made.status(), kStatusOk) << bits << " bits";
    return made.ok() ? std::move(made.value()) : nullptr;
}

Bytes operator+(Bytes left, const Bytes& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

Bytes madeUpNumber(size_t length, uint8_t top, uint8_t last) {
    Bytes bytes(length, 0x5B);
    bytes.front() = top;
    bytes.back() = last;
    return bytes;
}

Bytes digestOf(const EVP_MD* md, const char* text) {
    Bytes digest(EVP_MD_get_size(md));
    EVP_Digest(text, std::char_traits<char>::length(text), digest.data(), nullptr, md, nullptr);
    return digest;
}

// 00 01, ffCount FF bytes, 00, then t; filled up with 5A bytes between the
// padding and t when t is shorter than the rest.
Bytes typeOneBlock(size_t k, size_t ffCount, const Bytes& t) {
    Bytes block = {0x00, 0x01};
    block.insert(block.end(), ffCount, 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), k - block.size() - t.size(), 0x5A);
    return block + t;
}

Bytes fullBlock(size_t k, const Bytes& t) {
    return typeOneBlock(k, k - 3 - t.size(), t);
}

const Bytes kSha256Prefix = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const Bytes kSha1PrefixWithoutNull = {0x30, 0x1F, 0x30, 0x07, 0x06, 0x05, 0x2B,
                                      0x0E, 0x03, 0x02, 0x1A, 0x04, 0x14};

TEST(RsaContextTest, MakeRefusals) {
    const Bytes modulus = madeUpNumber(128, 0xC7, 0x01);
    const Bytes exponent = madeUpNumber(128, 0x33, 0x21);
    struct Case {
        uint32_t bits;
        uint32_t publicExponent;
        Bytes modulus;
        Bytes privateExponent;
        Status expected;
    } const cases[] = {
        {1023, 65537, modulus, exponent, kCoreBadArgument},
        {1024, 2, modulus, exponent, kCoreDataInvalid},
        {127, 65537, modulus, exponent, kCoreDataInvalid},
        {1024, 65537, {}, exponent, kCoreDataInvalid},
        {1024, 65537, Bytes(modulus.begin(), modulus.end() - 1), exponent, kCoreDataInvalid},
        {1024, 65537, modulus, Bytes(exponent.begin(), exponent.end() - 1), kCoreDataInvalid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RsaContext::make(c.bits, c.publicExponent, c.privateExponent, c.modulus).status(),
                  c.expected)
            << c.bits << " bits, e " << c.publicExponent << ", modulus " << c.modulus.size()
            << " bytes";
    }

    // A modulus beyond 4096 bits is loaded but serves nothing.
    const Bytes huge = madeUpNumber(513, 0x01, 0x01);
    Rsa rsa = loaded(4097, 65537, huge, huge);
    ASSERT_NE(rsa, nullptr);
    uint8_t out[128];
    EXPECT_EQ(rsa->verify(kRsaHashNone, std::span(out, 4), huge), kCoreDataInvalid);
    EXPECT_EQ(rsa->decryptPkcs1v15(huge, out).status(), kCoreDataInvalid);
}

TEST(RsaContextTest, DecryptionNeedsThePrivateExponent) {
    const Bytes modulus = madeUpNumber(128, 0xC7, 0x01);
    const Bytes exponent = madeUpNumber(128, 0x33, 0x21);
    const Bytes zero(128, 0x00);
    uint8_t out[128];
    Rsa rsa = loaded(1024, 3, exponent, modulus);
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(rsa->decryptPkcs1v15(zero, out).status(), kCoreRsaBadBlock);
    rsa = loaded(1024, 3, {}, modulus);
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(rsa->decryptPkcs1v15(zero, out).status(), kCoreBadHandle);
    EXPECT_EQ(rsa->decryptOaep(kRsaHashSha1, zero, out).status(), kCoreBadHandle);
}

TEST(RsaContextTest, AnEvenModulusFailsInTheIntegerLibrary) {
    const Bytes even = madeUpNumber(128, 0xC7, 0x02);
    const Bytes one = {0x01};
    Rsa rsa = loaded(1024, 65537, {}, even);
    ASSERT_NE(rsa, nullptr);
    const Bytes signature(128, 0x01);
    EXPECT_EQ(rsa->verify(kRsaHashNone, one, signature), statusOf(0x80000A01));
}

class RsaIntegration : public ::testing::Test {
protected:
    // The public context of an OpenSSL key.
    static Rsa publicContext(const rsapeer::RsaTestKey& key) {
        return loaded(key.bits, key.exponent, {}, key.modulus);
    }
};

TEST_F(RsaIntegration, OpenSslSignaturesVerifyAndFailAfterAFlippedByte) {
    struct Hash {
        const EVP_MD* md;
        uint32_t hashId;
    } const hashes[] = {
        {EVP_sha1(), kRsaHashSha1},     {EVP_sha224(), kRsaHashSha224},
        {EVP_sha256(), kRsaHashSha256}, {EVP_sha384(), kRsaHashSha384},
        {EVP_sha512(), kRsaHashSha512},
    };
    for (uint32_t bits : {1024u, 1280u, 1536u, 1792u, 2048u}) {
        for (uint32_t exponent : {3u, 65537u}) {
            const auto& key = rsapeer::rsaTestKey(bits, exponent);
            Rsa rsa = publicContext(key);
            for (const auto& h : hashes) {
                const auto what = ::testing::Message()
                                  << bits << " bits, e " << exponent << ", hash id " << h.hashId;
                Bytes digest = digestOf(h.md, "signed by OpenSSL");
                Bytes signature = rsapeer::opensslSign(key, h.md, digest);
                ASSERT_EQ(signature.size(), key.modulus.size()) << what;
                EXPECT_EQ(rsa->verify(h.hashId, digest, signature), kStatusOk) << what;
                digest[digest.size() / 2] ^= 0x10;
                EXPECT_EQ(rsa->verify(h.hashId, digest, signature), kCoreSignatureInvalid) << what;
                digest[digest.size() / 2] ^= 0x10;
                signature[signature.size() / 2] ^= 0x10;
                EXPECT_EQ(rsa->verify(h.hashId, digest, signature), kCoreRsaBadBlock) << what;
            }
        }
    }
}

// Blocks of every form, signed raw by OpenSSL: the whole expected block is
// compared, whatever the block says about its own digest.
TEST_F(RsaIntegration, OnlyTheWholeExpectedBlockVerifies) {
    const auto& key = rsapeer::rsaTestKey(1024, 65537);
    const size_t k = key.modulus.size();
    Rsa rsa = publicContext(key);
    const Bytes sha256 = digestOf(EVP_sha256(), "abc");
    const Bytes otherSha256 = digestOf(EVP_sha256(), "abd");
    const Bytes sha1 = digestOf(EVP_sha1(), "abc");
    const Bytes md5 = digestOf(EVP_md5(), "abc");
    const Bytes digestInfo = kSha256Prefix + sha256;
    const Bytes bare(k - 11, 0x42);  // exactly eight FF bytes fit before it
    // A DigestInfo that claims a digest of length c reads as a SHA-256 one of
    // c bytes: here none, or half of the digest followed by other bytes.
    Bytes claimsNothing = kSha256Prefix;
    claimsNothing[1] = 0x11;
    claimsNothing[18] = 0x00;
    claimsNothing = claimsNothing + Bytes(32, 0xEE);
    Bytes claimsHalf = kSha256Prefix;
    claimsHalf[1] = 0x21;
    claimsHalf[18] = 0x10;
    claimsHalf = claimsHalf + Bytes(sha256.begin(), sha256.begin() + 16) + Bytes(16, 0xEE);
    Bytes typeTwo = fullBlock(k, digestInfo);
    typeTwo[1] = 0x02;
    struct Case {
        const char* name;
        Bytes block;
        uint32_t hashId;
        Bytes hash;
        Status expected;
    } const cases[] = {
        {"SHA-256", fullBlock(k, digestInfo), kRsaHashSha256, sha256, kStatusOk},
        {"SHA-256 as a bare DigestInfo", fullBlock(k, digestInfo), kRsaHashNone, digestInfo,
         kStatusOk},
        {"SHA-1 without NULL parameters", fullBlock(k, kSha1PrefixWithoutNull + sha1), kRsaHashSha1,
         sha1, kStatusOk},
        {"eight FF bytes", typeOneBlock(k, 8, bare), kRsaHashNone, bare, kStatusOk},
        {"seven FF bytes", typeOneBlock(k, 7, Bytes(k - 10, 0x42)), kRsaHashNone,
         Bytes(k - 10, 0x42), kCoreRsaBadBlock},
        {"one FF byte", typeOneBlock(k, 1, Bytes(k - 4, 0x42)), kRsaHashNone, Bytes(k - 4, 0x42),
         kCoreRsaBadBlock},
        {"no padding", typeOneBlock(k, 0, Bytes(k - 3, 0x42)), kRsaHashNone, Bytes(k - 3, 0x42),
         kCoreRsaBadBlock},
        {"another digest", fullBlock(k, kSha256Prefix + otherSha256), kRsaHashSha256, sha256,
         kCoreSignatureInvalid},
        {"a DigestInfo claiming no digest", fullBlock(k, claimsNothing), kRsaHashSha256, sha256,
         kCoreRsaBadBlock},
        {"a DigestInfo claiming half the digest", fullBlock(k, claimsHalf), kRsaHashSha256, sha256,
         kCoreRsaBadBlock},
        {"bytes between the padding and the DigestInfo", typeOneBlock(k, 8, digestInfo),
         kRsaHashSha256, sha256, kCoreRsaBadBlock},
        {"SHA-256 checked as SHA-1", fullBlock(k, digestInfo), kRsaHashSha1, sha1,
         kCoreRsaBadBlock},
        {"a SHA-256 hash of 20 bytes", fullBlock(k, digestInfo), kRsaHashSha256,
         Bytes(sha256.begin(), sha256.begin() + 20), kCoreRsaBadBlock},
        {"MD5", fullBlock(k, md5), kRsaHashMd5, md5, kCoreRsaBadBlock},
        {"a type-2 block", typeTwo, kRsaHashSha256, sha256, kCoreRsaBadBlock},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.block.size(), k) << c.name;
        const Bytes signature = rsapeer::opensslRawSign(key, c.block);
        EXPECT_EQ(rsa->verify(c.hashId, c.hash, signature), c.expected) << c.name;
    }
}

TEST_F(RsaIntegration, TypeTwoBlocksAndShortOutputs) {
    const auto& key = rsapeer::rsaTestKey(1024, 65537);
    const size_t k = key.modulus.size();
    Rsa rsa = loaded(key.bits, key.exponent, key.privateExponent, key.modulus);
    ASSERT_NE(rsa, nullptr);
    auto typeTwo = [&](size_t psLength, const Bytes& message) {
        Bytes block = {0x00, 0x02};
        block.insert(block.end(), psLength, 0x77);
        block.push_back(0x00);
        return block + message;
    };
    const Bytes message(10, 0x3C);
    const Bytes onlyLastZero = Bytes{0x00, 0x02} + Bytes(k - 3, 0x77) + Bytes{0x00};
    Bytes typeOne = typeTwo(k - 13, message);
    typeOne[1] = 0x01;
    struct Case {
        const char* name;
        Bytes block;
        Status expected;
    } const cases[] = {
        {"eight padding bytes", typeTwo(k - 13, message), kStatusOk},
        {"the separator as the last byte", onlyLastZero, kCoreRsaBadBlock},
        {"no separator", Bytes{0x00, 0x02} + Bytes(k - 2, 0x77), kCoreRsaBadBlock},
        {"a type-1 block", typeOne, kCoreRsaBadBlock},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.block.size(), k) << c.name;
        const Bytes input = rsapeer::opensslEncrypt(key, RSA_NO_PADDING, nullptr, c.block);
        uint8_t out[128];
        const Result<size_t> length = rsa->decryptPkcs1v15(input, out);
        EXPECT_EQ(length.status(), c.expected) << c.name;
        if (c.expected == kStatusOk) {
            EXPECT_EQ(Bytes(out, out + length.value()), message) << c.name;
        }
    }

    // A message longer than the room is refused and nothing is written.
    uint8_t out[128] = {};
    Bytes input = rsapeer::opensslEncrypt(key, RSA_NO_PADDING, nullptr, typeTwo(k - 13, message));
    EXPECT_EQ(rsa->decryptPkcs1v15(input, std::span(out, 9)).status(), kCoreBufferTooSmall);
    input = rsapeer::opensslEncrypt(key, RSA_PKCS1_OAEP_PADDING, EVP_sha256(), message);
    EXPECT_EQ(rsa->decryptOaep(kRsaHashSha256, input, std::span(out, 9)).status(),
              kCoreBufferTooSmall);
    EXPECT_EQ(Bytes(out, out + 9), Bytes(9, 0x00));
    const Result<size_t> length = rsa->decryptOaep(kRsaHashSha256, input, std::span(out, 10));
    ASSERT_EQ(length.status(), kStatusOk);
    EXPECT_EQ(Bytes(out, out + length.value()), message);

    // Every operation refuses an input that is not below the modulus.
    const Bytes one = {0x01};
    EXPECT_EQ(rsa->verify(kRsaHashNone, one, key.modulus), kCoreDataInvalid);
    EXPECT_EQ(rsa->decryptPkcs1v15(key.modulus, out).status(), kCoreDataInvalid);
    EXPECT_EQ(rsa->decryptOaep(kRsaHashSha1, key.modulus, out).status(), kCoreDataInvalid);
    // And one shorter than the modulus.
    const Bytes shorter(k - 1, 0x01);
    EXPECT_EQ(rsa->verify(kRsaHashNone, one, shorter), kCoreBadArgument);
    EXPECT_EQ(rsa->decryptPkcs1v15(shorter, out).status(), kCoreBadArgument);
    EXPECT_EQ(rsa->decryptOaep(kRsaHashSha1, shorter, out).status(), kCoreBadArgument);
}

}  // namespace

}  // namespace rsa_context_test
