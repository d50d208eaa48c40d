/*
 * Runs the crypto core's self-tests twice over: with the built-in tables, where they must pass,
 * and with one altered substitution entry, where the run must stop and name the failing test. Two
 * more tests check a hash and a Triple DES encryption directly against fixed answers. The altered
 * table is shared state, so it is put back by a scoped object.
 */
#include "pkcs11-module/core/self_tests.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>

#include "pkcs11-module/core/gost28147_sbox_set.h"
#include "pkcs11-module/core/hash_context.h"
#include "pkcs11-module/testing/sbox_set_seam.h"
#include "pki/testing/test_hex.h"

namespace kamvo {
namespace self_tests_test {

namespace {

using testhex::fromHex;

TEST(SelfTestsTest, AllTwelvePassInOrder) {
    for (size_t i = 0; i < kSelfTestCount; ++i) {
        EXPECT_EQ(kSelfTests[i](), kStatusOk) << "test " << i + 1;
    }
    SelfTestOutcome outcome = runSelfTests();
    EXPECT_EQ(outcome.status, kStatusOk);
    EXPECT_EQ(outcome.failedTest, 0u);
}

// Restores set 1 whatever the test does.
class BrokenSetOne {
public:
    BrokenSetOne() {
        std::memcpy(rows_, gost28147SboxSet(1), sizeof(rows_));
        // Flipping the lowest bit always changes the entry, and a value in 0..15 stays in that
        // range.
        rows_[3][7] ^= 0x01;
        gost28147ReplaceSboxSetForTesting(1, rows_);
    }
    ~BrokenSetOne() { gost28147ReplaceSboxSetForTesting(1, nullptr); }

private:
    uint8_t rows_[8][16];
};

TEST(SelfTestsTest, OneChangedEntryOfSetOneFailsTheFirstTest) {
    {
        BrokenSetOne broken;
        SelfTestOutcome outcome = runSelfTests();
        EXPECT_NE(outcome.status, kStatusOk);
        EXPECT_EQ(outcome.failedTest, 1u);
        // The hash on the same set fails too; the others are untouched.
        EXPECT_NE(selfTestGost3411_94(), kStatusOk);
        EXPECT_EQ(selfTestKuznyechik(), kStatusOk);
    }
    // The block above has ended, so broken is already destroyed and this run sees the restored
    // set.
    EXPECT_EQ(runSelfTests().failedTest, 0u);
}

TEST(SelfTestsTest, SetOneIsTheGost3411TestSetOfThePublishedExample) {
    // RFC 5831 section 7.3.1, the hash read least significant byte first:
    // the set under tests 1 and 5 is the one the standard's example uses.
    uint8_t zero[32] = {};
    uint8_t digest[32];
    const char message[] = "This is message, length=32 bytes";
    auto hash = makeHash({HashAlgorithm::kGost3411_94, gost28147SboxSet(1), zero});
    ASSERT_TRUE(hash.ok());
    // The length is 32, not sizeof(message), which would also count the terminating NUL.
    hash.value()->update(reinterpret_cast<const uint8_t*>(message), 32);
    hash.value()->final(digest);
    Bytes expected = fromHex("B1C466D37519B82E8319819FF32595E047A28CB6F83EFF1C6916A815A637FFFA");
    // The expected value is compared reversed: digest[0] must be 0xFA and digest[31] 0xB1.
    EXPECT_EQ(Bytes(digest, digest + 32), Bytes(expected.rbegin(), expected.rend()));
}

TEST(SelfTestsIntegration, TripleDesVectorIsOpenSsls) {
    Bytes key = fromHex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
    Bytes iv = fromHex("1234567890ABCDEF");
    const char plain[] = "Now is the time for all ";
    Bytes out(32);
    int length = 0;
    int tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key.data(), iv.data()), 1);
    // The 24 bytes are exactly three blocks; with padding on, a fourth would be added and the
    // output would be 32 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &length, reinterpret_cast<const uint8_t*>(plain), 24);
    EVP_EncryptFinal_ex(ctx, out.data() + length, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(length + tail));
    EXPECT_EQ(out, fromHex("F3C0FF026C023089656FBB169DEF7EDB30BA36075D6F0176"));
}

}  // namespace

}  // namespace self_tests_test
}  // namespace kamvo
