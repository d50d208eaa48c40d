/*
 * Tests the engine directly, without a store or a PSE folder, against staged copies of the
 * library: recognising a release, digests, key encodings and signatures. The engine keeps state
 * between calls, so order matters within a test: a PSE is generated or loaded first, then a key is
 * created or set, and getPublicKey(), changeKeyPassword() and sign() work on the key selected
 * last. Results are compared with published vectors and OpenSSL's GOST engine, so that a mistake
 * made alike in the engine's signing and verifying would still show. The two sides order digest
 * and signature bytes differently, and small helpers convert between them.
 */
#include "signer/csp/crypto_com.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "common/algorithm_entries.h"
#include "common/filesys.h"
#include "common/hex.h"
#include "pki/crypto/gost_engine_peer.h"
#include "pki/testing/openssl_test_support.h"
#include "pki/x509_errors.h"
#include "signer/keystore/random_input_source.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/ccom_test_support.h"
#include "tests/support/test_support.h"

namespace crypto_com_test {

namespace {

using ccomtest::StagedLibrary;
using ccomtest::TypingSource;

const Algorithm kGost2001{algorithms::kGost3410_2001};
const Algorithm kGost2012{algorithms::kGost3410_2012_256};
const Algorithm kGost2012_512{algorithms::kGost3410_2012_512};
const Algorithm kGost94{algorithms::kGost3411_94};
constexpr const char* kCurveA = "1.2.643.2.2.35.1";
constexpr const char* kTc26CurveA = "1.2.643.7.1.2.1.1.1";
constexpr const char* kTc26CurveB = "1.2.643.7.1.2.1.1.2";
// Two parameter sets of the GOST R 34.11-94 digest: the RFC's printed vectors use the first, and
// the comparison with OpenSSL uses the second.
constexpr const char* kTestHashSet = "1.2.643.2.2.30.0";
constexpr const char* kCryptoProHashSet = "1.2.643.2.2.30.1";

// Copies the characters without a terminating zero, so a message keeps the exact length its
// published digest was made for.
Bytes ascii(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Takes its argument by value, so the caller's bytes keep their order: 01 02 03 comes back as 03
// 02 01. The signature tests need both orders of one digest.
Bytes reversedCopy(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

TEST(CryptoComLibraryTest, EachReleaseIsRecognisedByItsDigest) {
    // The release name is both what gets staged and what cryptoType() must return. storeType can
    // be coarser: ccom33_40_41 shares "ccom33" with the plain ccom33 release.
    struct Case {
        const char* release;
        const char* storeType;
        const char* versionStart;
    };
    const Case cases[] = {{"ccom35", "ccom35", "Crypto-COM 3.5"},
                          {"ccom34", "ccom34", "Crypto-COM 3.4"},
                          {"ccom33_40_41", "ccom33", "Crypto-COM 3.3"},
                          {"ccom341", "ccom341", "Crypto-COM 3.4.1"},
                          {"ccom33", "ccom33", "Crypto-COM 3.3"}};
    for (const auto& c : cases) {
        StagedLibrary staged(c.release);
        CryptoCom engine(staged.folders());
        EXPECT_EQ(engine.cryptoType(), c.release);
        EXPECT_EQ(engine.storeCryptoType(), c.storeType);
        // rfind() with position 0 can match only at the start, which makes this a prefix test.
        // "Crypto-COM 3.4" is also a prefix of "Crypto-COM 3.4.1", so it is cryptoType() above
        // that tells those two apart.
        EXPECT_EQ(engine.version().rfind(c.versionStart, 0), 0u) << engine.version();
        EXPECT_EQ(engine.version().find('\n'), std::string::npos);
    }
}

TEST(CryptoComLibraryTest, ChangedOrMisSizedLibrariesAreRefused) {
    {
        StagedLibrary staged("ccom34");
        Bytes bytes = testsupport::readFile(staged.libraryPath());
        // One flipped bit in the middle leaves the size as it was, so the refusal has to come from
        // the content and not from the size bounds.
        bytes[bytes.size() / 2] ^= 0x01;
        testsupport::writeFile(staged.libraryPath(), bytes);
        try {
            CryptoCom engine(staged.folders());
            FAIL() << "a changed library was loaded";
        } catch (const CryptoComError& e) {
            EXPECT_EQ(e.code(), 100);
            EXPECT_NE(std::string(e.what()).find("libccom.so"), std::string::npos) << e.what();
        }
    }
    constexpr size_t kMiB = 1024 * 1024;
    // The sanitizer builds' larger bound is for their instrumented library.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr size_t kMaxSize = 16 * kMiB;
#else
    // Both bounds are inclusive. With 5 MiB, files of 1048576 and 5242880 bytes are still hashed,
    // while 1048575 and 5242881 are refused by size alone.
    constexpr size_t kMaxSize = 5 * kMiB;
#endif
    struct SizeCase {
        size_t size;
        bool hashed;  // inside the bounds: refused as not genuine
    };
    for (const auto& c : {SizeCase{kMiB - 1, false}, SizeCase{kMiB, true}, SizeCase{kMaxSize, true},
                          SizeCase{kMaxSize + 1, false}}) {
        StagedLibrary staged("ccom34");
        // The filler is no known release, so a size within the bounds ends with code 100 and one
        // outside them with a FileIOError. The type of the exception shows which check refused the
        // file.
        testsupport::writeFile(staged.libraryPath(), Bytes(c.size, 0x5A));
        try {
            CryptoCom engine(staged.folders());
            FAIL() << c.size;
        } catch (const CryptoComError& e) {
            EXPECT_TRUE(c.hashed) << c.size;
            EXPECT_EQ(e.code(), 100);
        } catch (const filesys::FileIOError&) {
            EXPECT_FALSE(c.hashed) << c.size;
        }
    }
    testsupport::TemporaryFolder empty;
    // A folder with no library at all is a third case with its own exception, apart from a wrong
    // size and a changed file.
    EXPECT_THROW(CryptoCom({empty.path()}), CryptoComLoadError);
}

class CryptoComEngineTest : public ::testing::Test {
protected:
    CryptoComEngineTest() : staged_("ccom34"), engine_(staged_.folders()) {}

    // This release needs a source of typed characters. A second call replaces the PSE with a
    // different one, which the key encoding test relies on.
    void makePse() { engine_.generateNewKeyContainer(std::make_shared<TypingSource>()); }

    // Runs a whole init, update and final sequence, so no digest state carries over between calls.
    // With reverse the same digest comes back in the opposite byte order.
    Bytes digestOf(const Bytes& data, const char* paramsOid, bool reverse,
                   const Algorithm& algorithm = kGost94) {
        engine_.digestInit(algorithm, paramsOid);
        engine_.digestUpdate(data);
        return engine_.digestFinal(reverse);
    }

    // Has to stay ahead of engine_: members are initialised in the order of declaration, and the
    // engine is built from the staged folders. In destruction the engine then goes first, while
    // its library file still exists.
    StagedLibrary staged_;
    CryptoCom engine_;
};

TEST_F(CryptoComEngineTest, DigestsMatchPublishedVectorsAndOpenSsl) {
    // RFC 5831, test parameter set, in the byte order the RFC prints.
    EXPECT_EQ(
        utils::toHex(digestOf(ascii("This is message, length=32 bytes"), kTestHashSet, false)),
        "B1C466D37519B82E8319819FF32595E047A28CB6F83EFF1C6916A815A637FFFA");
    EXPECT_EQ(utils::toHex(digestOf(ascii("Suppose the original message has length = 50 bytes"),
                                    kTestHashSet, false)),
              "471ABA57A60A770D3A76130635C1FBEA4EF14DE51F78B4AE57DD893B62F55208");
    // 1000 bytes are 31 blocks of 32 and 8 bytes more, so both the chaining of blocks and the
    // padding of a partial one are compared.
    const Bytes data = testsupport::randomBytes(1000, 7);
    const Bytes cms = digestOf(data, kCryptoProHashSet, false);
    EXPECT_EQ(cms, gostpeer::digest(NID_id_GostR3411_94, data));
    EXPECT_EQ(digestOf(data, kCryptoProHashSet, true), reversedCopy(cms));
    // Two different refusals: a digest algorithm with a parameter set that is not supported, and
    // then an algorithm that is for signature keys and not a digest.
    EXPECT_THROW(engine_.digestInit(kGost94, "1.2.643.2.2.30.2"), Gost3410ECParamsUnsupported);
    EXPECT_THROW(engine_.digestInit(kGost2001, kCryptoProHashSet), UnsupportedAlgorithm);
}

TEST_F(CryptoComEngineTest, Gost2012DigestsMatchPublishedVectorsAndOpenSsl) {
    const Algorithm gost256{algorithms::kGost3411_2012_256};
    const Algorithm gost512{algorithms::kGost3411_2012_512};
    // RFC 6986 example 1.
    const Bytes message = ascii("012345678901234567890123456789012345678901234567890123456789012");
    // The message has 63 bytes, one short of the 64-byte block. The parameter set is left empty,
    // since the 2012 digests have none to choose.
    EXPECT_EQ(utils::toHex(digestOf(message, "", false, gost256)),
              "9D151EEFD8590B89DAA6BA6CB74AF9275DD051026BB149A452FD84E5E57B5500");
    EXPECT_EQ(utils::toHex(digestOf(message, "", false, gost512)),
              "1B54D01A4AF5B9D5CC3D86D68D285462B19ABC2475222F35C085122BE4BA1FFA"
              "00AD30F8767B3A82384C6574F024C311E2A481332B08EF7F41797891C1646F48");
    // 1000 bytes are 15 blocks of 64 and 40 bytes more, which adds the multi-block path that the
    // short example does not reach.
    const Bytes data = testsupport::randomBytes(1000, 9);
    EXPECT_EQ(digestOf(data, "", false, gost256),
              gostpeer::digest(NID_id_GostR3411_2012_256, data));
    EXPECT_EQ(digestOf(data, "", false, gost512),
              gostpeer::digest(NID_id_GostR3411_2012_512, data));
}

TEST_F(CryptoComEngineTest, KeysNeedAPseAndARandomCallback) {
    EXPECT_THROW(engine_.createNewKey("k", kGost2001, kCurveA, u""), ccom::ctx::PseNotInitialized);
    EXPECT_THROW(engine_.getKeyContainer(), ccom::ctx::PseNotInitialized);
    try {
        // Without a callback this release has no source of randomness, so it must fail with an
        // error of its own and not go on to make a PSE.
        engine_.generateNewKeyContainer(nullptr);
        FAIL() << "generated without a callback";
    } catch (const CryptoComError& e) {
        EXPECT_EQ(e.code(), 103);
    }
    // An empty alias is an error here, not a plain "no".
    EXPECT_THROW(engine_.isKeySet(""), EmptyKeyAlias);
    // An empty container is refused with the same exception as having none, so a caller can treat
    // both as a call for initialisation.
    EXPECT_THROW(engine_.initKeyContainer(ccom::KeyContainer()), ccom::ctx::PseNotInitialized);
}

TEST_F(CryptoComEngineTest, AbandonedTypingAbortsTheGeneration) {
    try {
        engine_.generateNewKeyContainer(std::make_shared<TypingSource>(3));
        FAIL() << "generated without the characters";
    } catch (const CryptoComError& e) {
        EXPECT_EQ(e.code(), 22);
    }
    // The flag must be cleared on the failing path as well, or the engine would look busy after
    // the user has given up.
    EXPECT_FALSE(engine_.isInitializationInProcess());
}

TEST_F(CryptoComEngineTest, KeyEncodingsReopenOnlyWithTheirPasswordAndPse) {
    makePse();
    // Taken now because the PSE is replaced near the end of the test. This copy is what gets
    // loaded again before that.
    const ccom::KeyContainer pse = engine_.getKeyContainer();
    EXPECT_FALSE(pse.isEmpty());
    for (const Bytes* part : {&pse.mk, &pse.masks, &pse.kek, &pse.rand}) {
        EXPECT_LE(part->size(), 262u);
    }
    // Without a password: the short raw form, kept by the key-store file
    // under its own cipher.
    const Bytes raw = engine_.createNewKey("plain", kGost2001, kCurveA, u"");
    EXPECT_LE(raw.size(), 100u);
    const Bytes publicKey = engine_.getPublicKey();
    EXPECT_EQ(publicKey.size(), 64u);
    // Works on the selected key, which createNewKey() has left selected, and returns its new
    // encoding. The result is larger than the raw form and starts with 0x30, the DER tag of a
    // SEQUENCE.
    const Bytes withPassword = engine_.changeKeyPassword(u"пароль-1");
    EXPECT_GT(withPassword.size(), 100u);
    EXPECT_EQ(withPassword[0], 0x30);

    // Forgetting the selected key also ends the selection, so the public key read after setKey()
    // comes from the encoding and not from what was left in memory.
    engine_.forgetKey("plain");
    EXPECT_THROW(engine_.getPublicKey(), KeyNotSelected);
    EXPECT_THROW(engine_.setKey("k", withPassword, u"wrong"), InvalidPassword);
    engine_.setKey("k", withPassword, u"пароль-1");
    EXPECT_EQ(engine_.getPublicKey(), publicKey);
    // The raw form is passed along with its algorithm and curve, while the password form above is
    // set from its bytes alone.
    engine_.setKey("r", PrivateKeyInfo(raw, kGost2001, kCurveA, true), u"");
    EXPECT_EQ(engine_.getPublicKey(), publicKey);
    Bytes damaged = raw;
    // A single flipped bit must be noticed. It is reported as InvalidPassword even though this
    // form has no password.
    damaged[10] ^= 1;
    EXPECT_THROW(engine_.setKey("r", PrivateKeyInfo(damaged, kGost2001, kCurveA, true), u""),
                 InvalidPassword);

    // The same PSE loaded again (rand renewed) still opens the key; another
    // PSE does not.
    engine_.initKeyContainer(pse);
    // Equality has to survive the reload, because a store compares containers to decide whether
    // its PSE must be loaded into the engine again.
    EXPECT_FALSE(engine_.getKeyContainer() != pse);
    engine_.setKey("k", withPassword, u"пароль-1");
    makePse();
    EXPECT_THROW(engine_.setKey("k", withPassword, u"пароль-1"), InvalidPassword);
    EXPECT_TRUE(engine_.isKeySet("k")) << "a failed read keeps the selected key";
}

// Our signatures checked by OpenSSL's GOST engine and the engine's by ours,
// for each kind of key: GOST R 34.10-2001, GOST R 34.10-2012 on tc26-256-A
// (a record of its own) and on tc26-256-B (the CryptoPro-A curve), and
// GOST R 34.10-2012-512 on the three tc26 512-bit sets.
struct PeerKeyCase {
    const Algorithm* algorithm;
    // Must name the same curve as paramset, which is OpenSSL's name for it. Otherwise the public
    // keys exchanged in the test would not lie on the other side's curve.
    const char* paramsOid;
    int keyType;
    const char* paramset;
};

// Joins the engine fixture, with its ccom34 library, to gtest's parameter, so each key kind starts
// with a fresh engine and makes its own PSE.
class CryptoComSignatureTest : public CryptoComEngineTest,
                               public ::testing::WithParamInterface<PeerKeyCase> {};

TEST_P(CryptoComSignatureTest, VerifyBothWaysWithOpenSslIntegration) {
    using namespace icrypto::testing;
    const PeerKeyCase& c = GetParam();
    const Algorithm& algorithm = *c.algorithm;
    ENGINE* gost = gostpeer::engine();
    ASSERT_NE(gost, nullptr);
    makePse();
    engine_.createNewKey("k", algorithm, c.paramsOid, u"");
    const Bytes publicKey = engine_.getPublicKey();
    // The password form (a 512-bit key's is longer than 127 bytes) read back
    // is the key that signs below.
    const Bytes saved = engine_.changeKeyPassword(u"пароль");
    engine_.forgetKey("k");
    engine_.setKey("k", saved, u"пароль");
    ASSERT_EQ(engine_.getPublicKey(), publicKey);
    // A public key is X followed by Y in equal halves: 32 bytes each for a 64-byte key and 64 for
    // a 128-byte one. The digest to sign has the length of one half too.
    const size_t half = publicKey.size() / 2;

    // The peer key serves both directions: its curve group carries our public key in the first
    // block, and its private half signs in the second.
    EVP_PKEY_CTX* generate = EVP_PKEY_CTX_new_id(c.keyType, gost);
    EVP_PKEY* peer = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen_init(generate), 1);
    ASSERT_GT(EVP_PKEY_CTX_ctrl_str(generate, "paramset", c.paramset), 0);
    ASSERT_EQ(EVP_PKEY_keygen(generate, &peer), 1);
    EVP_PKEY_CTX_free(generate);
    EC_KEY* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(peer));
    const auto number = [&](const Bytes& bytes) {
        return Bn(BN_bin2bn(bytes.data(), static_cast<int>(half), nullptr));
    };
    // Swaps the two halves of a signature. Swapping twice gives the original back, so the same
    // helper converts from our order to OpenSSL's and the other way.
    const auto engineOrder = [&](const Bytes& signature) {  // s then r
        const auto middle = signature.begin() + static_cast<std::ptrdiff_t>(half);
        Bytes swapped(middle, signature.end());
        swapped.insert(swapped.end(), signature.begin(), middle);
        return swapped;
    };

    const Bytes digest = testsupport::randomBytes(half, 3);
    {
        // Our key's public half in a key of the engine's curve.
        EC_KEY* copy = EC_KEY_new();
        ASSERT_EQ(EC_KEY_set_group(copy, EC_KEY_get0_group(ec)), 1);
        const auto middle = publicKey.begin() + static_cast<std::ptrdiff_t>(half);
        Bn x = number(Bytes(publicKey.begin(), middle));
        Bn y = number(Bytes(middle, publicKey.end()));
        // OpenSSL refuses coordinates that are not a point on the group's curve, so this step also
        // checks the public key our engine returned.
        ASSERT_EQ(EC_KEY_set_public_key_affine_coordinates(copy, x.get(), y.get()), 1);
        EVP_PKEY* ours = EVP_PKEY_new();
        // The assignment hands copy over to ours, so freeing ours below releases both and copy
        // must not be freed separately.
        EVP_PKEY_assign(ours, c.keyType, copy);
        const Bytes signature = engineOrder(engine_.sign(digest));
        // OpenSSL's engine takes the digest in the opposite byte order to ours, so each side gets
        // its own form of the same value.
        const Bytes engineDigest = reversedCopy(digest);
        EVP_PKEY_CTX* verify = EVP_PKEY_CTX_new(ours, gost);
        EXPECT_EQ(EVP_PKEY_verify_init(verify), 1);
        EXPECT_EQ(EVP_PKEY_verify(verify, signature.data(), signature.size(), engineDigest.data(),
                                  engineDigest.size()),
                  1);
        EVP_PKEY_CTX_free(verify);
        EVP_PKEY_free(ours);
    }
    {
        Bn x(BN_new());
        Bn y(BN_new());
        EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x.get(),
                                        y.get(), nullptr);
        Bytes peerPublic(2 * half);
        // Pads with leading zero bytes to the full half. A coordinate that happens to start with a
        // zero byte would otherwise come out shorter and shift the bytes of X or Y.
        BN_bn2binpad(x.get(), peerPublic.data(), static_cast<int>(half));
        BN_bn2binpad(y.get(), peerPublic.data() + half, static_cast<int>(half));
        const Bytes engineDigest = reversedCopy(digest);
        Bytes signature(2 * half);
        // Goes in as the size of the buffer and comes back as the length written.
        size_t length = signature.size();
        EVP_PKEY_CTX* sign = EVP_PKEY_CTX_new(peer, gost);
        ASSERT_EQ(EVP_PKEY_sign_init(sign), 1);
        ASSERT_EQ(EVP_PKEY_sign(sign, signature.data(), &length, engineDigest.data(),
                                engineDigest.size()),
                  1);
        EVP_PKEY_CTX_free(sign);
        Bytes ours = engineOrder(signature);
        EXPECT_TRUE(engine_.verifySign(digest, ours, peerPublic, algorithm, c.paramsOid));
        // Index 40 lies inside both the 64-byte and the 128-byte signatures, so one line serves
        // all the key kinds.
        ours[40] ^= 1;
        EXPECT_FALSE(engine_.verifySign(digest, ours, peerPublic, algorithm, c.paramsOid));
        // A signature of the wrong length is just an invalid signature and gives false, whereas a
        // public key of the wrong length raises an error, as the next test shows.
        EXPECT_FALSE(engine_.verifySign(digest, Bytes(10, 1), peerPublic, algorithm, c.paramsOid));
    }
    EVP_PKEY_free(peer);
}

INSTANTIATE_TEST_SUITE_P(
    KeyKinds, CryptoComSignatureTest,
    ::testing::Values(
        PeerKeyCase{&kGost2001, kCurveA, NID_id_GostR3410_2001, "A"},
        PeerKeyCase{&kGost2012, kTc26CurveA, NID_id_GostR3410_2012_256, "TCA"},
        PeerKeyCase{&kGost2012, kTc26CurveB, NID_id_GostR3410_2012_256, "TCB"},
        PeerKeyCase{&kGost2012_512, "1.2.643.7.1.2.1.2.1", NID_id_GostR3410_2012_512, "A"},
        PeerKeyCase{&kGost2012_512, "1.2.643.7.1.2.1.2.2", NID_id_GostR3410_2012_512, "B"},
        PeerKeyCase{&kGost2012_512, "1.2.643.7.1.2.1.2.3", NID_id_GostR3410_2012_512, "C"}),
    [](const auto& info) {
        // gtest needs unique names. The paramset "A" occurs for a 256-bit and a 512-bit key, so
        // the latter becomes "A512".
        return std::string(info.param.paramset) +
               (info.param.keyType == NID_id_GostR3410_2012_512 ? "512" : "");
    });

TEST_F(CryptoComEngineTest, VerificationRefusesUnusableInput) {
    const Bytes digest(32, 1);
    try {
        // A missing public key has its own code, different from that of a key with the wrong size
        // below.
        engine_.verifySign(digest, Bytes(64, 1), Bytes(), kGost2001, kCurveA);
        FAIL() << "verified with no public key";
    } catch (const CryptoComError& e) {
        EXPECT_EQ(e.code(), 102);
    }
    // A public key of the wrong size is no point: the library's code 1.
    try {
        engine_.verifySign(digest, Bytes(64, 1), Bytes(10, 1), kGost2001, kCurveA);
        FAIL() << "verified with a short public key";
    } catch (const CryptoComError& e) {
        EXPECT_EQ(e.code(), 1);
    }
    // A 512-bit key on a 256-bit curve and a 256-bit key on a 512-bit one
    // are keys of no parameter set (code 13).
    const Algorithm gost512{algorithms::kGost3410_2012_512};
    try {
        // Digest, signature and key all have the sizes of a 512-bit key, 64, 128 and 128 bytes, so
        // only the curve can be the reason for the refusal.
        engine_.verifySign(Bytes(64, 1), Bytes(128, 1), Bytes(128, 1), gost512, kCurveA);
        FAIL() << "verified a 512-bit key on a 256-bit curve";
    } catch (const CryptoComError& e) {
        EXPECT_EQ(e.code(), 13);
    }
    try {
        // The reverse case, again with sizes that fit the algorithm: 32, 64 and 64 bytes.
        engine_.verifySign(digest, Bytes(64, 1), Bytes(64, 1), kGost2012, "1.2.643.7.1.2.1.2.1");
        FAIL() << "verified on a 512-bit curve";
    } catch (const CryptoComError& e) {
        EXPECT_EQ(e.code(), 13);
    }
}

TEST(CryptoComReleaseTest, ReleasesWithoutGost2001RefuseItsKeys) {
    for (const char* release : {"ccom35", "ccom341"}) {
        StagedLibrary staged(release);
        CryptoCom engine(staged.folders());
        // No PSE exists yet, but the error is about the algorithm, so that is checked first. The
        // same call on ccom34, which supports this algorithm, ends in PseNotInitialized.
        EXPECT_THROW(engine.createNewKey("k", kGost2001, kCurveA, u""), UnsupportedAlgorithm)
            << release;
        // The releases that dropped GOST R 34.10-2001 make 2012 keys.
        engine.generateNewKeyContainer(std::make_shared<TypingSource>());
        EXPECT_FALSE(engine.createNewKey("k", kGost2012, kTc26CurveA, u"").empty()) << release;
        EXPECT_EQ(engine.getPublicKey().size(), 64u) << release;
    }
}

TEST(CryptoComReleaseTest, TheSelfGatheringReleaseNeedsNoCallbackButAGenuineEntropyLibrary) {
    StagedLibrary staged("ccom35");
    CryptoCom engine(staged.folders());
    // Shows first that generation works with the untouched entropy library, so the failure below
    // can only come from the changed byte.
    EXPECT_FALSE(engine.generateNewKeyContainer(nullptr).isEmpty());
    Bytes entropy = testsupport::readFile(staged.folder() / "libscbrng.so");
    entropy.back() ^= 1;
    // The file is changed after the engine was built and has already generated once, so the
    // library has to be checked again for each generation and not just at the start.
    testsupport::writeFile(staged.folder() / "libscbrng.so", entropy);
    try {
        engine.generateNewKeyContainer(nullptr);
        FAIL() << "generated with a changed entropy library";
    } catch (const CryptoComError& e) {
        EXPECT_EQ(e.code(), 100);
        // Code 100 is also used for a changed main library, so the file name in the message is
        // what tells the two apart.
        EXPECT_NE(std::string(e.what()).find("libscbrng.so"), std::string::npos);
    }
}

}  // namespace

}  // namespace crypto_com_test
