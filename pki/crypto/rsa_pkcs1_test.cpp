/*
 * Exercises the RSA signature check at three levels. Blocks built by hand go straight to the
 * comparison, small numbers probe which inputs the public operation refuses, and signatures made
 * by OpenSSL go through the whole verification. OpenSslRsaKey supplies real keys and also signs
 * raw blocks, which lets a test put a malformed block under a valid key. The byte helpers build
 * those blocks independently of the code under test.
 */
#include "pki/crypto/rsa_pkcs1.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "pki/testing/openssl_test_support.h"

namespace rsa_pkcs1_test {

namespace {

using icrypto::Pkcs1Digest;

using icrypto::testing::Pkey;
using icrypto::testing::PkeyCtx;

// An RSA key made by OpenSSL, with its public numbers as big-endian bytes.
struct OpenSslRsaKey {
    // Must be set before number() is called, since that reads the values out of it.
    Pkey key;
    Bytes modulus;
    Bytes exponent;

    OpenSslRsaKey(unsigned bits, unsigned publicExponent) {
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        EVP_PKEY_keygen_init(ctx.get());
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits));
        BIGNUM* e = BN_new();
        BN_set_word(e, publicExponent);
        // The set1 call copies the exponent, so the BIGNUM is still owned here and is freed right
        // after.
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e);
        BN_free(e);
        EVP_PKEY* made = nullptr;
        EVP_PKEY_keygen(ctx.get(), &made);
        key.reset(made);
        modulus = number(OSSL_PKEY_PARAM_RSA_N);
        exponent = number(OSSL_PKEY_PARAM_RSA_E);
    }

    Bytes number(const char* name) const {
        BIGNUM* value = nullptr;
        // With value null on entry, OpenSSL allocates the BIGNUM, which is why it is freed below.
        EVP_PKEY_get_bn_param(key.get(), name, &value);
        // BN_num_bytes gives the shortest length, so the modulus has no leading zero byte and its
        // size is also the signature length.
        Bytes bytes(static_cast<size_t>(BN_num_bytes(value)));
        BN_bn2bin(value, bytes.data());
        BN_free(value);
        return bytes;
    }

    // RSA_PKCS1_PADDING with a digest type, or RSA_NO_PADDING over a whole block.
    Bytes sign(const Bytes& input, const EVP_MD* md, int padding) const {
        PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
        EVP_PKEY_sign_init(ctx.get());
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
        if (md != nullptr) {
            // With a digest type set, OpenSSL puts the DigestInfo before the input, which must
            // already be the digest. Without one, the input is signed as it stands.
            EVP_PKEY_CTX_set_signature_md(ctx.get(), md);
        }
        size_t length = 0;
        // The call with a null output only asks for the room needed; the second call signs and
        // stores the length really written.
        EVP_PKEY_sign(ctx.get(), nullptr, &length, input.data(), input.size());
        Bytes signature(length);
        EXPECT_EQ(EVP_PKEY_sign(ctx.get(), signature.data(), &length, input.data(), input.size()),
                  1);
        signature.resize(length);
        return signature;
    }
};

Bytes digestOf(const EVP_MD* md, const std::string& text) {
    Bytes digest(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, md, nullptr);
    return digest;
}

// 00 01, `padding` FF bytes, 00, then `tail`, as k bytes.
Bytes typeOneBlock(size_t padding, const Bytes& tail) {
    // The size follows from the parts: 8 bytes of padding and a 35-byte tail give 2 + 8 + 1 + 35 =
    // 46.
    Bytes block{0x00, 0x01};
    block.insert(block.end(), padding, 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), tail.begin(), tail.end());
    return block;
}

Bytes concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Written out byte by byte so that the prefixes computed at compile time are checked against fixed
// values. The lengths 0x21 and 0x09 shrink by two in the form without NULL.
const Bytes kSha1WithNull = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                             0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const Bytes kSha1WithoutNull = {0x30, 0x1F, 0x30, 0x07, 0x06, 0x05, 0x2B,
                                0x0E, 0x03, 0x02, 0x1A, 0x04, 0x14};

TEST(RsaPkcs1Test, BlocksAreComparedWhole) {
    const Bytes digest(20, 0xAB);
    struct Case {
        const char* what;
        Bytes block;
        Pkcs1Digest kind;
        bool matches;
    };
    const Bytes withNull = concat(kSha1WithNull, digest);
    // Most blocks differ from a valid one in a single respect, so a failure points at one rule.
    // Seven FF bytes give 45 bytes, too short for the NULL form (46) but long enough for the one
    // without (44), so there the comparison itself must refuse it. The bare DigestInfo fails
    // because the 20-byte digest alone is expected after the padding, which puts the separator at
    // index 25, where the prefix ends in 0x14.
    const Case cases[] = {
        {"eight FF bytes", typeOneBlock(8, withNull), Pkcs1Digest::sha1, true},
        {"SHA-1 without NULL parameters", typeOneBlock(9, concat(kSha1WithoutNull, digest)),
         Pkcs1Digest::sha1, true},
        {"bare digest", typeOneBlock(8, digest), Pkcs1Digest::bare, true},
        {"bare DigestInfo", typeOneBlock(8, withNull), Pkcs1Digest::bare, false},
        {"seven FF bytes", typeOneBlock(7, withNull), Pkcs1Digest::sha1, false},
        {"no padding at all", typeOneBlock(0, withNull), Pkcs1Digest::sha1, false},
        {"a padding byte not FF",
         [&] {
             Bytes block = typeOneBlock(12, withNull);
             // Index 5 lies inside the twelve FF bytes, which occupy 2 to 13.
             block[5] = 0xFE;
             return block;
         }(),
         Pkcs1Digest::sha1, false},
        {"block type 2",
         [&] {
             Bytes block = typeOneBlock(12, withNull);
             block[1] = 0x02;
             return block;
         }(),
         Pkcs1Digest::sha1, false},
        {"leading byte not zero",
         [&] {
             Bytes block = typeOneBlock(12, withNull);
             block[0] = 0x01;
             return block;
         }(),
         Pkcs1Digest::sha1, false},
        {"bytes after the digest", concat(typeOneBlock(8, withNull), {0x00}), Pkcs1Digest::sha1,
         false},
        {"another digest kind", typeOneBlock(8, withNull), Pkcs1Digest::sha256, false},
        {"last digest byte changed",
         [&] {
             Bytes block = typeOneBlock(8, withNull);
             block.back() ^= 1;
             return block;
         }(),
         Pkcs1Digest::sha1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(icrypto::pkcs1v15BlockMatches(c.block, c.kind, digest), c.matches) << c.what;
    }
    // The block is valid for twenty bytes of 0xAB; only the digest passed in is a byte short,
    // which no SHA-1 form accepts.
    EXPECT_FALSE(icrypto::pkcs1v15BlockMatches(typeOneBlock(8, withNull), Pkcs1Digest::sha1,
                                               Bytes(19, 0xAB)))
        << "a digest of the wrong length";
    EXPECT_FALSE(icrypto::pkcs1v15BlockMatches(typeOneBlock(8, {}), Pkcs1Digest::bare, {}))
        << "an empty bare digest";
}

TEST(RsaPkcs1Test, PublicOperationRefusesWhatIsNotAKeyOrNotBelowTheModulus) {
    // Two bytes are enough here, as these cases test the input checks and not the arithmetic.
    const Bytes modulus = {0xC5, 0x03};  // odd
    const Bytes three = {0x03};
    EXPECT_TRUE(icrypto::rsaPublicOperation(modulus, three, Bytes{0x00, 0x02}).has_value());
    EXPECT_FALSE(icrypto::rsaPublicOperation(modulus, three, modulus)) << "S = n";
    EXPECT_FALSE(icrypto::rsaPublicOperation(modulus, three, Bytes{0xFF, 0xFF})) << "S > n";
    // The value 2 is below the modulus, so only the length can cause the refusal.
    EXPECT_FALSE(icrypto::rsaPublicOperation(modulus, three, Bytes{0x02})) << "short signature";
    EXPECT_FALSE(icrypto::rsaPublicOperation(Bytes{0xC5, 0x04}, three, Bytes{0x00, 0x02}))
        << "even modulus";
    EXPECT_FALSE(icrypto::rsaPublicOperation(modulus, Bytes{0x00, 0x01}, Bytes{0x00, 0x02}))
        << "exponent 1";
    // The zero is stripped before the lengths are compared, so the two-byte signature still fits.
    EXPECT_TRUE(icrypto::rsaPublicOperation(concat({0x00}, modulus), three, Bytes{0x00, 0x02}))
        << "a modulus with a leading zero byte, as DER integers carry it";
}

TEST(RsaPkcs1Integration, OpenSslSignaturesVerifyAndChangedOnesDoNot) {
    // Covers a small and a common exponent. The largest digest fits the smaller key too: SHA-512
    // needs 19 + 64 + 11 = 94 bytes of the 128.
    const OpenSslRsaKey keys[] = {{1024, 3}, {2048, 65537}};
    const std::pair<const EVP_MD*, Pkcs1Digest> digests[] = {
        {EVP_md5(), Pkcs1Digest::md5},       {EVP_sha1(), Pkcs1Digest::sha1},
        {EVP_sha224(), Pkcs1Digest::sha224}, {EVP_sha256(), Pkcs1Digest::sha256},
        {EVP_sha384(), Pkcs1Digest::sha384}, {EVP_sha512(), Pkcs1Digest::sha512},
    };
    for (const OpenSslRsaKey& key : keys) {
        for (const auto& [md, kind] : digests) {
            SCOPED_TRACE(std::to_string(key.modulus.size() * 8) + " bits, " + EVP_MD_get0_name(md));
            const Bytes digest = digestOf(md, "a document");
            Bytes signature = key.sign(digest, md, RSA_PKCS1_PADDING);
            EXPECT_TRUE(
                icrypto::pkcs1v15Verify(key.modulus, key.exponent, kind, digest, signature));
            EXPECT_FALSE(icrypto::pkcs1v15Verify(key.modulus, key.exponent, kind,
                                                 digestOf(md, "another document"), signature));
            // A changed signature either is no longer below the modulus and is refused, or gives
            // another block, since the public operation maps different values to different
            // results.
            signature[signature.size() / 2] ^= 0x01;
            EXPECT_FALSE(
                icrypto::pkcs1v15Verify(key.modulus, key.exponent, kind, digest, signature));
        }
    }
}

TEST(RsaPkcs1Integration, HandMadeBlocksUnderARealKey) {
    const OpenSslRsaKey key(1024, 65537);
    const size_t k = key.modulus.size();
    const Bytes digest = digestOf(EVP_sha1(), "a document");
    const Bytes withoutNull = concat(kSha1WithoutNull, digest);
    // For k = 128 and a tail of 13 + 20 = 33 bytes the padding is 92 bytes, which fills the block
    // exactly as the check demands.
    const Bytes fullPadding = typeOneBlock(k - 3 - withoutNull.size(), withoutNull);
    EXPECT_TRUE(icrypto::pkcs1v15Verify(key.modulus, key.exponent, Pkcs1Digest::sha1, digest,
                                        key.sign(fullPadding, nullptr, RSA_NO_PADDING)));

    // The padding cut short and the room filled with garbage after the digest:
    // a check that reads the digest from where the DigestInfo says would pass it.
    Bytes garbageTail = typeOneBlock(8, concat(kSha1WithNull, digest));
    // The valid part takes 46 bytes, leaving 82 of filler. The leading 00 keeps the block below
    // the modulus, so it can be signed raw.
    garbageTail.resize(k, 0x5A);
    EXPECT_FALSE(icrypto::pkcs1v15Verify(key.modulus, key.exponent, Pkcs1Digest::sha1, digest,
                                         key.sign(garbageTail, nullptr, RSA_NO_PADDING)));
}

}  // namespace

}  // namespace rsa_pkcs1_test
