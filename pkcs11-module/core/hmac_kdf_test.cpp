/*
 * Checks the HMACs and key derivations against published vectors, against OpenSSL with its GOST
 * engine, and against the same formulas rebuilt from smaller calls. The tests of cryptoKeyDerive
 * put a source key into the shared registry, derive from it, read the new key back with keyBytes
 * and then remove both. Tests that compare with the engine first assert that it is there. Random
 * inputs come from generators with fixed seeds, so a mismatch can be reproduced by running the
 * test again.
 */
#include "pkcs11-module/core/hmac_kdf.h"

// The GOST engine is reached through the deprecated engine API.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <random>

#include "pkcs11-module/core/hash_context.h"
#include "pkcs11-module/core/key_registry.h"
#include "pki/crypto/gost_engine_peer.h"
#include "pki/testing/test_hex.h"

namespace hmac_kdf_test {

namespace {

using namespace kamvo;

// A derivation's status; the key it made, or 0, in derived.
Status derive(CryptoHandle source, const KeyDerivation& how, CryptoHandle& derived) {
    // Splits the Result into a status and a handle, so that a refusal can be tested in a single
    // line; the 0 keeps a handle from an earlier call from being taken for a new one.
    const Result<CryptoHandle> made = cryptoKeyDerive(source, how);
    derived = made.ok() ? made.value() : 0;
    return made.status();
}
using testhex::ascii;
using testhex::fromHex;
using testhex::toHex;

// On failure the length stays 0, so the caller gets an empty vector besides the failed
// expectation. Id 8 cannot be tested through here, since hmacCompute passes no S-box rows.
Bytes hmacOf(uint32_t id, const Bytes& key, const Bytes& data) {
    uint8_t out[64];
    uint32_t length = 0;
    EXPECT_EQ(hmacCompute(id, data, key, out, &length), kStatusOk);
    return Bytes(out, out + length);
}

// Bytes 0, 1, 2 and so on: as neighbours differ, a key cut at the wrong end or shifted by one
// shows up in a comparison.
Bytes counting(size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        b[i] = static_cast<uint8_t>(i);
    }
    return b;
}

// Reads the key from the registry by its handle, with the type on request. EXPECT_TRUE does not
// end the function, so the early return is what keeps a missing copy from being dereferenced.
Bytes keyBytes(CryptoHandle handle, uint8_t* typeOut = nullptr) {
    const std::optional<KeyCopy> copy = keyRegistry().copy(handle);
    EXPECT_TRUE(copy.has_value());
    if (!copy) {
        return {};
    }
    if (typeOut != nullptr) {
        *typeOut = copy->type;
    }
    return Bytes(copy->bytes().begin(), copy->bytes().end());
}

// RFC 7836's KDF examples share this key, label and seed.
const Bytes kRfc7836Key = counting(32);
// The derivation tests pass these 8 bytes as the UKM, which KDF_TREE takes as its seed.
const Bytes kRfc7836Seed = fromHex("af21434145656378");

TEST(HmacTest, PublishedExamples) {
    const Bytes hiThere = ascii("Hi There");
    // Goes with the 80-byte and 131-byte keys. They exceed the 64-byte block of SHA-1 and SHA-256
    // and the 128-byte block of SHA-512, so these rows take the path that hashes the key first.
    const Bytes large = ascii("Test Using Larger Than Block-Size Key - Hash Key First");
    const struct {
        uint32_t id;
        Bytes key;
        Bytes data;
        const char* mac;
    } cases[] = {
        // RFC 2202
        {kHmacMd5, Bytes(16, 0x0b), hiThere, "9294727a3638bb1c13f48ef8158bfc9d"},
        {kHmacSha1, Bytes(20, 0x0b), hiThere, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {kHmacSha1, Bytes(80, 0xaa), large, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        // RFC 4231, cases 1 and 6
        {kHmacSha224, Bytes(20, 0x0b), hiThere,
         "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
        {kHmacSha256, Bytes(20, 0x0b), hiThere,
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {kHmacSha384, Bytes(20, 0x0b), hiThere,
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59c"
         "faea9ea9076ede7f4af152e8b2fa9cb6"},
        {kHmacSha512, Bytes(20, 0x0b), hiThere,
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {kHmacSha256, Bytes(131, 0xaa), large,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {kHmacSha512, Bytes(131, 0xaa), large,
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
         "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
        // RFC 7836, as printed
        {kHmacStreebog256, kRfc7836Key, fromHex("0126bdb87800af214341456563780100"),
         "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9"},
        {kHmacStreebog512, kRfc7836Key, fromHex("0126bdb87800af214341456563780100"),
         "a59bab22ecae19c65fbde6e5f4e9f5d8549d31f037f9df9b905500e171923a77"
         "3d5f1530f2ed7e964cb2eedc29e9ad2f3afe93b2814f79f5000ffc0366c251e6"},
    };
    for (const auto& c : cases) {
        // Several rows share a hash id, so the key length is printed too and tells which one
        // failed.
        EXPECT_EQ(toHex(hmacOf(c.id, c.key, c.data)), c.mac) << c.id << " key " << c.key.size();
    }
}

// A key of the block length is used as it is; one byte more is hashed
// first, so it gives the MAC of its own hash as key.
TEST(HmacTest, KeysLongerThanTheBlockAreHashedFirst) {
    const Bytes data = ascii("message");
    // Neither hash has a row in the published examples, and their blocks are shorter: 16 bytes for
    // MD2 and 32 for GOST R 34.11-94. Keys of 17 and 33 bytes are therefore one byte past the
    // block.
    for (uint32_t id : {kHmacMd2, kHmacGost3411_94}) {
        const Bytes key = counting(id == kHmacMd2 ? 17 : 33);
        const Bytes exact(key.begin(), key.end() - 1);
        uint8_t hashed[32];
        // An empty key is accepted for both ids. MD2 makes no use of the S-box rows, so one call
        // can serve both.
        ASSERT_TRUE(HmacContext::make(id, std::span(key.data(), 0), gost28147SboxSet(7)).ok());
        if (id == kHmacMd2) {
            auto md2 = makeHash({HashAlgorithm::kMd2});
            ASSERT_TRUE(md2.ok());
            md2.value()->update(key.data(), key.size());
            md2.value()->final(hashed);
            EXPECT_EQ(hmacOf(id, key, data), hmacOf(id, Bytes(hashed, hashed + 16), data));
            EXPECT_NE(hmacOf(id, exact, data), hmacOf(id, Bytes(hashed, hashed + 16), data));
        } else {
            static constexpr uint8_t kZero[32] = {};
            auto gost = makeHash({HashAlgorithm::kGost3411_94, gost28147SboxSet(7), kZero});
            ASSERT_TRUE(gost.ok());
            gost.value()->update(key.data(), key.size());
            gost.value()->final(hashed);
            uint8_t viaLong[32];
            uint8_t viaHash[32];
            // Goes through hmacGost3411_94 because hmacOf has no way to name an S-box set. The set
            // must be 7 here as in the hash above, or the digest used as a key would not match the
            // one computed inside.
            ASSERT_EQ(hmacGost3411_94(7, key.data(), key.size(), data.data(), data.size(), viaLong),
                      kStatusOk);
            ASSERT_EQ(hmacGost3411_94(7, hashed, 32, data.data(), data.size(), viaHash), kStatusOk);
            EXPECT_EQ(Bytes(viaLong, viaLong + 32), Bytes(viaHash, viaHash + 32));
            ASSERT_EQ(hmacGost3411_94(7, exact.data(), 32, data.data(), data.size(), viaLong),
                      kStatusOk);
            EXPECT_NE(Bytes(viaLong, viaLong + 32), Bytes(viaHash, viaHash + 32));
        }
    }
}

TEST(HmacTest, Refusals) {
    const Bytes key(16, 1);
    uint8_t out[64];
    // Ids end at 10, so 11 is the first one past the range.
    EXPECT_EQ(hmacCompute(11, std::span(key.data(), 1), key, out, nullptr), kCoreUnsupported);
    // Through the one-shot entry, id 8 has no S-box set.
    EXPECT_EQ(hmacCompute(kHmacGost3411_94, std::span(key.data(), 1), key, out, nullptr),
              kCoreBadArgument);
    EXPECT_EQ(hmacGost3411_94(9, key.data(), key.size(), key.data(), 1, out), kCoreBadArgument);
    EXPECT_EQ(HmacContext::make(11, key, nullptr).status(), kCoreUnsupported);
    EXPECT_EQ(HmacContext::make(kHmacGost3411_94, key, nullptr).status(), kCoreBadArgument);
    // A MAC shorter than the hash's is refused and leaves the message open;
    // once final has run, the context serves nothing more.
    Result<std::unique_ptr<HmacContext>> context = HmacContext::make(kHmacSha256, key, nullptr);
    ASSERT_TRUE(context.ok());
    // One byte short of the 32 that SHA-256 needs. The success of the next call on the same
    // context shows that the refusal did not finish the inner hash.
    EXPECT_EQ(context.value()->final(std::span(out, 31)), kCoreBadHandle);
    EXPECT_EQ(context.value()->final(out), kStatusOk);
    // No update was made, so the MAC must be that of the empty message.
    EXPECT_EQ(toHex(Bytes(out, out + 32)), toHex(hmacOf(kHmacSha256, key, {})));
    EXPECT_EQ(context.value()->update(std::span(key.data(), 1)), kCoreBadHandle);
    EXPECT_EQ(context.value()->final(out), kCoreBadHandle);
}

TEST(KdfTest, KdfTreeMatchesTheRfc7836Examples) {
    uint8_t out[64];
    ASSERT_EQ(
        kdfTreeGost3411_2012_256(std::span(kRfc7836Key.data(), 32), 512, 1, kRfc7836Seed, out),
        kStatusOk);
    // Two HMAC outputs of 32 bytes each. The first half differs from the 256-bit result checked
    // further down, because the requested length is part of what each HMAC covers.
    EXPECT_EQ(toHex(Bytes(out, out + 64)),
              "22b6837845c6bef65ea71672b265831086d3c76aebe6dae91cad51d83f79d16b"
              "074c9330599d7f8d712fca54392f4ddde93751206b3584c8f43f9e6dc51531f9");
    // One byte outside each end of the accepted range of 32 to 64. The key length is refused
    // before the seed is read, so the output buffer can be passed as the seed.
    const Bytes shortKey(31, 1);
    const Bytes longKey(65, 1);
    EXPECT_EQ(
        kdfTreeGost3411_2012_256(std::span(shortKey.data(), 31), 256, 1, std::span(out, 8), out),
        kCoreBadArgument);
    EXPECT_EQ(
        kdfTreeGost3411_2012_256(std::span(longKey.data(), 65), 256, 1, std::span(out, 8), out),
        kCoreBadArgument);

    // KDF_GOSTR3411_2012_256 is mode 4 (and 3) of the derivation entry.
    CryptoHandle source =
        keyRegistry().add({kKeyGost28147, std::span(kRfc7836Key.data(), 32)}).value();
    ASSERT_NE(source, 0u);
    // Both modes select a one-byte counter, so they must give the same key.
    for (uint32_t mode : {3u, 4u}) {
        CryptoHandle derived = 0;
        ASSERT_EQ(derive(source, {mode, 0, std::span(kRfc7836Seed.data(), 8), 3}, derived),
                  kStatusOk);
        uint8_t type = 0;
        // The same value as the Streebog-256 row of the published examples: a 256-bit tree is one
        // HMAC over the counter, label, zero byte, seed and length.
        EXPECT_EQ(toHex(keyBytes(derived, &type)),
                  "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9");
        EXPECT_EQ(type, kKeyKuznyechik);
        keyRegistry().remove(derived);
    }
    keyRegistry().remove(source);
}

// The diversification of RFC 4357 section 6.5 rebuilt over the engine's
// GOST 28147-89 CFB (CryptoPro-A, set 3 here).
Bytes diversifyWithTheEngine(Bytes key, const Bytes& ukm) {
    // One round for each UKM byte. The key a round produces is the input of the next, so the order
    // of the bytes matters.
    for (int i = 0; i < 8; ++i) {
        uint32_t sums[2] = {0, 0};
        for (int w = 0; w < 8; ++w) {
            uint32_t word = 0;
            for (int b = 3; b >= 0; --b) {
                // Going from byte 3 down to byte 0 reads the word least significant byte first: 01
                // 00 00 00 becomes 1.
                word = word << 8 | key[4 * w + b];
            }
            // A set bit adds its key word to the first sum, a clear bit to the second, both modulo
            // 2^32. A UKM byte of 0x03 puts words 0 and 1 into sums[0] and words 2 to 7 into
            // sums[1].
            sums[(ukm[i] >> w) & 1 ? 0 : 1] += word;
        }
        Bytes iv(8);
        for (int b = 0; b < 4; ++b) {
            iv[b] = static_cast<uint8_t>(sums[0] >> (8 * b));
            iv[4 + b] = static_cast<uint8_t>(sums[1] >> (8 * b));
        }
        // The key is encrypted under itself, with the two sums as the IV, and the result replaces
        // it.
        key = gostpeer::cipher(NID_id_Gost28147_89, key, iv, key);
    }
    return key;
}

TEST(KdfIntegration, DiversificationMatchesTheEngineCfb) {
    ASSERT_NE(gostpeer::engine(), nullptr);
    // Has to select the same S-box as set 3 in the calls below, or the two sides would disagree
    // for every key.
    gostpeer::setCipherParams("1.2.643.2.2.31.1");
    std::mt19937 random(4357);
    for (int round = 0; round < 4; ++round) {
        Bytes key(32);
        Bytes ukm(8);
        for (auto& b : key)
            b = static_cast<uint8_t>(random());
        for (auto& b : ukm)
            b = static_cast<uint8_t>(random());
        uint8_t out[32];
        ASSERT_EQ(gost28147DiversifyKek(3, key.data(), ukm.data(), out), kStatusOk);
        EXPECT_EQ(Bytes(out, out + 32), diversifyWithTheEngine(key, ukm));

        CryptoHandle derived = 0;
        CryptoHandle source = keyRegistry().add({kKeyGost28147, std::span(key.data(), 32)}).value();
        ASSERT_NE(source, 0u);
        ASSERT_EQ(derive(source, {8, 3, std::span(ukm.data(), 8), 1}, derived), kStatusOk);
        EXPECT_EQ(keyBytes(derived), Bytes(out, out + 32));
        // The source must still hold its original bytes after the derivation.
        EXPECT_EQ(keyBytes(source), key);
        keyRegistry().remove(derived);
        keyRegistry().remove(source);
    }
    uint8_t out[32];
    // Set 0 has no rows, which is found out before the key or UKM is read, so the uninitialised
    // buffer can be passed for all three pointers.
    EXPECT_EQ(gost28147DiversifyKek(0, out, out, out), kCoreBadArgument);
}

// PBKDF2 over OpenSSL's HMAC with any digest the engine or OpenSSL offers.
Bytes pbkdf2WithOpenSsl(const EVP_MD* md, const Bytes& password, const Bytes& salt,
                        uint32_t iterations, size_t length) {
    Bytes out;
    const size_t h = static_cast<size_t>(EVP_MD_get_size(md));
    // Adds one digest-sized block per turn until the length is reached; block numbers start at 1,
    // as in pbkdf2With.
    for (uint32_t index = 1; out.size() < length; ++index) {
        Bytes block = salt;
        // Appends the counter most significant byte first. The shift runs 24, 16, 8, 0 and stops
        // at -8, so it has to be a signed type.
        for (int shift = 24; shift >= 0; shift -= 8) {
            block.push_back(static_cast<uint8_t>(index >> shift));
        }
        Bytes u(h);
        unsigned int size = 0;
        HMAC(md, password.data(), static_cast<int>(password.size()), block.data(), block.size(),
             u.data(), &size);
        Bytes t = u;
        for (uint32_t r = 1; r < iterations; ++r) {
            HMAC(md, password.data(), static_cast<int>(password.size()), u.data(), u.size(),
                 u.data(), &size);
            for (size_t i = 0; i < h; ++i)
                t[i] ^= u[i];
        }
        // Cuts the last block to what is still needed: 100 bytes from a 64-byte digest are 64 and
        // then 36.
        out.insert(out.end(), t.begin(), t.begin() + std::min(h, length - out.size()));
    }
    return out;
}

TEST(KdfIntegration, Pbkdf2MatchesOpenSsl) {
    ASSERT_NE(gostpeer::engine(), nullptr);
    const Bytes password = ascii("password");
    const Bytes salt = ascii("salt");
    // The lengths cover a cut first block (7 of 32), exact blocks (20, 32 and 64) and a cut second
    // block (25 = 20 + 5, 45 = 32 + 13, 100 = 64 + 36).
    const struct {
        uint32_t id;
        uint32_t iterations;
        uint32_t length;
    } cases[] = {
        {kHmacSha1, 1, 20},         {kHmacSha1, 4096, 25},     {kHmacSha256, 2, 45},
        {kHmacSha256, 1, 7},        {kHmacStreebog256, 1, 32}, {kHmacStreebog512, 1, 64},
        {kHmacStreebog512, 2, 100},
    };
    for (const auto& c : cases) {
        Bytes ours(c.length);
        ASSERT_EQ(pbkdf2(c.id, password, std::span(salt.data(), 4),
                         std::span(ours.data(), c.length), c.iterations),
                  kStatusOk);
        Bytes theirs;
        // The SHA rows compare with OpenSSL's own PBKDF2. The Streebog rows take their digest from
        // the engine and run it through the helper above.
        if (c.id == kHmacSha1 || c.id == kHmacSha256) {
            theirs.resize(c.length);
            PKCS5_PBKDF2_HMAC("password", 8, salt.data(), 4, static_cast<int>(c.iterations),
                              c.id == kHmacSha1 ? EVP_sha1() : EVP_sha256(),
                              static_cast<int>(c.length), theirs.data());
        } else {
            const EVP_MD* md = ENGINE_get_digest(
                gostpeer::engine(),
                c.id == kHmacStreebog256 ? NID_id_GostR3411_2012_256 : NID_id_GostR3411_2012_512);
            theirs = pbkdf2WithOpenSsl(md, password, salt, c.iterations, c.length);
        }
        EXPECT_EQ(ours, theirs) << c.id << " " << c.iterations << " " << c.length;
    }
    uint8_t out[4];
    EXPECT_EQ(pbkdf2(kHmacSha1, std::span(password.data(), 8), std::span(salt.data(), 4),
                     std::span(out, 4), 0),
              kCoreBadArgument);
    EXPECT_EQ(pbkdf2(kHmacSha1, std::span(password.data(), 8), std::span(salt.data(), 0),
                     std::span(out, 4), 1),
              kCoreBadArgument);
    // Only the status is checked: id 8 must work although the caller names no S-box set, because
    // pbkdf2 supplies set 7 itself.
    EXPECT_EQ(pbkdf2(kHmacGost3411_94, std::span(password.data(), 8), std::span(salt.data(), 4),
                     std::span(out, 4), 1),
              kStatusOk);
}

TEST(KdfIntegration, HmacStreebogMatchesOpenSslOnRandomData) {
    ASSERT_NE(gostpeer::engine(), nullptr);
    std::mt19937 random(7836);
    // Covers the empty message, both sides of the 64-byte Streebog block, and a message of many
    // blocks.
    for (size_t size : {0u, 1u, 63u, 64u, 65u, 1000u}) {
        // Gives 1 to 100 bytes, so a key can be shorter or longer than the 64-byte block.
        Bytes key(random() % 100 + 1);
        Bytes data(size);
        for (auto& b : key)
            b = static_cast<uint8_t>(random());
        for (auto& b : data)
            b = static_cast<uint8_t>(random());
        for (const auto& [id, nid] : {std::pair{kHmacStreebog256, NID_id_GostR3411_2012_256},
                                      std::pair{kHmacStreebog512, NID_id_GostR3411_2012_512}}) {
            Bytes theirs(64);
            unsigned int length = 0;
            HMAC(ENGINE_get_digest(gostpeer::engine(), nid), key.data(),
                 static_cast<int>(key.size()), data.data(), data.size(), theirs.data(), &length);
            // The 256-bit hash fills only 32 of the 64 bytes; without the cut the comparison would
            // fail on length.
            theirs.resize(length);
            EXPECT_EQ(hmacOf(id, key, data), theirs) << size;
        }
    }
}

TEST(KeyDeriveTest, TargetsAndModes) {
    // With 24 bytes the source is too short for a 32-byte target, fits whole into a generic secret
    // and has to be cut for AES-128, so one key reaches three outcomes of cryptoKeyFromBytes.
    const Bytes key24 = counting(24);
    CryptoHandle source = keyRegistry().add({kKeyDes3, std::span(key24.data(), 24)}).value();
    ASSERT_NE(source, 0u);
    CryptoHandle derived = 0;
    EXPECT_EQ(derive(source, {0, 0, {}, 1}, derived), kCoreBadArgument);
    ASSERT_EQ(derive(source, {0, 0, {}, 0}, derived), kStatusOk);
    uint8_t type = 0;
    EXPECT_EQ(keyBytes(derived, &type), key24);
    EXPECT_EQ(type, kKeyGenericSecret);
    keyRegistry().remove(derived);
    ASSERT_EQ(derive(source, {0, 0, {}, 9}, derived), kStatusOk);
    EXPECT_EQ(keyBytes(derived, &type), Bytes(key24.begin(), key24.begin() + 16));
    EXPECT_EQ(type, kKeyAes128);
    keyRegistry().remove(derived);
    const uint8_t ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(derive(source, {4, 0, std::span(ukm, 8), 1}, derived), kCoreBadArgument);  // 24 bytes
    // Mode 9 is the first one past the range. The line after it keeps a valid mode and uses an
    // S-box set that has no rows.
    EXPECT_EQ(derive(source, {9, 1, std::span(ukm, 8), 1}, derived), kCoreBadArgument);
    EXPECT_EQ(derive(source, {1, 9, std::span(ukm, 8), 1}, derived), kCoreBadArgument);
    // Target 4 has no row in the target table. The hash itself succeeds here, and the refusal
    // comes from cryptoKeyFromBytes afterwards.
    EXPECT_EQ(derive(source, {1, 1, std::span(ukm, 8), 4}, derived), kCoreUnsupported);
    EXPECT_EQ(derive(0xFFFFFFF0, {0, 0, {}, 0}, derived), kCoreUnknownKey);

    // Mode 2 is HMAC(K, HMAC(K, UKM) || UKM) with HMAC-GOST R 34.11-94.
    ASSERT_EQ(derive(source, {2, 1, std::span(ukm, 8), 1}, derived), kStatusOk);
    // Room for the 32-byte inner MAC and the 8-byte UKM copied in behind it.
    uint8_t inner[40];
    uint8_t outer[32];
    ASSERT_EQ(hmacGost3411_94(1, key24.data(), 24, ukm, 8, inner), kStatusOk);
    std::copy(ukm, ukm + 8, inner + 32);
    ASSERT_EQ(hmacGost3411_94(1, key24.data(), 24, inner, 40, outer), kStatusOk);
    EXPECT_EQ(keyBytes(derived), Bytes(outer, outer + 32));
    keyRegistry().remove(derived);
    keyRegistry().remove(source);
}

}  // namespace

}  // namespace hmac_kdf_test
