/*
 * Checks the CryptoAPI layer at two depths. The blob, algorithm id and version cases call plain
 * functions and compare the results with fixed bytes or text, with no CSP set up. The cases on the
 * CspMachineTest fixture call configure with a CSP name first, because without it opening a
 * provider throws ProvTypeNotDef; they then go from Provider or Key to Hash, and on to verifySign
 * or verifyRsaSign. A wrong signature has to come back as false, while an empty key or empty data
 * has to throw.
 */
#include "signer/csp/capi_wrapper.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/algorithm_entries.h"
#include "common/byte_halves.h"
#include "common/hex.h"
#include "common/text_utils.h"
#include "pki/der.h"
#include "signer/csp/cryptopro_csp_container.h"
#include "signer/csp/signalcom_container.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/capi_test_support.h"

namespace capi_wrapper_test {

namespace {

constexpr const char* kCryptoProA = "1.2.643.2.2.35.1";
constexpr const char* kHashParams = "1.2.643.2.2.30.1";

// Bytes 01, 02, 03 and so on. Up to 255 bytes no value repeats, so a swapped half or a reversed
// run cannot pass for the right order.
Bytes counting(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i + 1);
    }
    return bytes;
}

TEST(CapiBlobs, GostBlobCarriesTheParametersAndTheKeyHalvesReversed) {
    const Bytes key = counting(64);
    const Bytes blob = capi::makePublicKeyBlob(key, Algorithm(algorithms::kGost3410_2001),
                                               kCryptoProA, kHashParams);
    const Bytes params =
        der::encodeSequence({der::encodeOid(kCryptoProA), der::encodeOid(kHashParams)});
    const Bytes header = utils::fromHex("06200000232E00004D41473100020000");
    ASSERT_EQ(blob.size(), header.size() + params.size() + 64);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 16), header);
    EXPECT_EQ(Bytes(blob.begin() + 16, blob.begin() + 16 + params.size()), params);
    Bytes expected(key.rend() - 32, key.rend());
    expected.insert(expected.end(), key.rbegin(), key.rbegin() + 32);
    EXPECT_EQ(Bytes(blob.end() - 64, blob.end()), expected);
}

// The 2012 256-bit row passes a combined signature entry, the 512-bit row a bare key entry, and
// both forms are accepted. A digest entry has no key family and must throw.
TEST(CapiBlobs, AlgorithmIdsFollowTheKeyFamily) {
    EXPECT_EQ(capi::algId(Algorithm(algorithms::kGostEcr3410)), 0x2E23u);
    EXPECT_EQ(capi::algId(Algorithm(algorithms::kGost3410_2012_256WithGost3411_2012_256)), 0x2E49u);
    EXPECT_EQ(capi::algId(Algorithm(algorithms::kGost3410_2012_512)), 0x2E3Du);
    EXPECT_EQ(capi::algId(Algorithm(algorithms::kRsaEncryption)), 0xA400u);
    EXPECT_THROW(capi::algId(Algorithm(algorithms::kSha256)), UnsupportedAlgorithm);
}

// The exponent 65537 (0x10001) is expected as 01 00 01 00 and the 1024 bits of the modulus as 00
// 04 00 00. The modulus is copied as given, so a caller holding it big-endian has to reverse it
// first.
TEST(CapiBlobs, RsaBlobKeepsTheModulusInTheCspOrder) {
    RsaPublicKey key;
    key.modulus = counting(128);
    key.exponent = 65537;
    const Bytes blob = capi::makeRsaPublicKeyBlob(key);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 20),
              utils::fromHex("0602000000A40000525341310004000001000100"));
    EXPECT_EQ(Bytes(blob.begin() + 20, blob.end()), key.modulus);
}

// The text starts at the last byte and skips zeros until the first other value: 00 05 00 00 skips
// two, gives 5, and keeps the zero after it as "5.0". Four zeros still give one "0", not an empty
// text.
TEST(CapiVersion, BytesReadLeastSignificantFirstWithoutInnerZeros) {
    EXPECT_EQ(capi::versionText(utils::fromHex("00050000")), "5.0");
    EXPECT_EQ(capi::versionText(utils::fromHex("01020304")), "4.3.2.1");
    EXPECT_EQ(capi::versionText(utils::fromHex("00000000")), "0");
}

// Threads that reach the table together all get the one table.
TEST(CapiWrapper, ConcurrentFirstCallsShareOneTable) {
    // The slots exist before the first thread starts and each thread writes its own, so no lock is
    // needed; growing the vector later would leave the captured references dangling.
    std::vector<std::shared_ptr<capi::Wrapper>> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = capi::Wrapper::instance(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& wrapper : seen) {
        // Eight null pointers would also be equal, so presence is asserted before identity.
        ASSERT_TRUE(wrapper);
        EXPECT_EQ(wrapper, seen[0]);
    }
}

using CapiStandIn = CspMachineTest;

// With configure not called, the type has no CSP. The raw provider reports this as ProvTypeNotDef,
// while the two containers turn it into their own load errors.
TEST_F(CapiStandIn, UnconfiguredTypesAreNotDefined) {
    EXPECT_THROW(capi::Provider({}, capi::kGost2001Type, capi::kVerifyContext),
                 capi::ProvTypeNotDef);
    EXPECT_THROW(CryptoProContainer(), CryptoProCSPLoadError);
    EXPECT_THROW(SignalComContainer(), SignalComCSPLoadError);
}

// Only the first word counts, and it must be the whole word.
TEST_F(CapiStandIn, CspCheckTakesTheFirstWordOfTheName) {
    struct Row {
        const char* name;
        bool cryptoPro;
        bool signalCom;
    };
    // "Crypto-ProX GOST" starts with the accepted name but its first word is longer, so a mere
    // prefix comparison would let it in. "Crypto-Pro" has no blank: find gives npos and the
    // expected word is the whole name.
    const Row rows[] = {{kCryptoProName, true, false},
                        {"Crypto-Pro", true, false},
                        {"Crypto-ProX GOST", false, false},
                        {"Signal-COM CSP", false, true},
                        {"Infotecs", false, false}};
    for (const auto& row : rows) {
        configure(row.name);
        EXPECT_EQ(capi::Provider({}, capi::kGost2001Type, capi::kVerifyContext).nameFirstWord(),
                  std::string(row.name).substr(0, std::string(row.name).find(' ')));
        bool passed = true;
        try {
            CryptoProContainer::checkCsp();
        } catch (const CryptoProCSPLoadError&) {
            passed = false;
        }
        EXPECT_EQ(passed, row.cryptoPro) << row.name;
        passed = true;
        try {
            SignalComContainer::checkCsp();
        } catch (const SignalComCSPLoadError&) {
            passed = false;
        }
        EXPECT_EQ(passed, row.signalCom) << row.name;
    }
}

// Row one yields the bare 2001 key entry, row two the 2012 entry combined with its digest, so
// algorithm() need not return the entry the key was made with.
TEST_F(CapiStandIn, KeyAlgorithmComesFromItsHashParameter) {
    configure(kCryptoProName);
    const struct {
        uint8_t type;
        AlgorithmEntry key;
        AlgorithmEntry expected;
    } rows[] = {
        {capi::kGost2001Type, algorithms::kGost3410_2001, algorithms::kGost3410_2001},
        {capi::kGost2012_256Type, algorithms::kGost3410_2012_256,
         algorithms::kGost3410_2012_256WithGost3411_2012_256},
    };
    for (const auto& row : rows) {
        const std::string name = "key-" + std::to_string(row.type);
        const capi::Key key(row.type, name, Algorithm(row.key), kCryptoProA, 0);
        EXPECT_EQ(key.algorithm().name(), row.expected.name) << name;
        EXPECT_EQ(key.publicKey().size(), 64u);
    }
}

// The stand-in signs only with the exchange key: the hash falls back to it,
// and the signature checks with the key's public key; a changed byte or a
// cut signature is a plain "no".
TEST_F(CapiStandIn, HashSignsWithTheExchangeKeyAndVerifies) {
    configure(kCryptoProName);
    const capi::Key key(capi::kGost2001Type, "signer", Algorithm(algorithms::kGost3410_2001),
                        kCryptoProA, 0);
    const Bytes data = testsupport::bytesOf("signed through the stand-in");
    capi::Hash hash(key.provider(), Algorithm(algorithms::kGost3411_94));
    hash.hashData(data);
    Bytes signature = hash.sign();
    ASSERT_EQ(signature.size(), 64u);
    // sign() returns the CSP's own byte order, while verifySign takes the signature with its
    // halves turned, so it is converted before the check.
    signature = utils::reverseHalves(signature);
    const Algorithm algorithm(algorithms::kGost3410_2001WithGost3411_94);
    EXPECT_TRUE(capi::verifySign(data, key.publicKey(), algorithm, kCryptoProA, signature));
    Bytes changed = signature;
    changed[5] ^= 0x01;
    EXPECT_FALSE(capi::verifySign(data, key.publicKey(), algorithm, kCryptoProA, changed));
    EXPECT_FALSE(capi::verifySign(data, key.publicKey(), algorithm, kCryptoProA,
                                  Bytes(signature.begin(), signature.begin() + 40)));
    EXPECT_THROW(capi::verifySign(data, {}, algorithm, kCryptoProA, signature),
                 std::invalid_argument);
    EXPECT_THROW(capi::verifySign({}, key.publicKey(), algorithm, kCryptoProA, signature),
                 std::invalid_argument);
}

// Without any key both tries fail, and the exchange key's error is reported.
TEST_F(CapiStandIn, HashWithoutKeyReportsTheExchangeKeyError) {
    configure(kCryptoProName);
    // kVerifyContext opens the provider without a key container, so there is nothing to sign with;
    // data is hashed first to leave the missing key as the cause of the throw.
    const capi::Provider provider({}, capi::kGost2001Type, capi::kVerifyContext);
    capi::Hash hash(provider, Algorithm(algorithms::kGost3411_94));
    hash.hashData(testsupport::bytesOf("x"));
    EXPECT_THROW(hash.sign(), capi::NoKey);
}

// Hash values as the software digests give them.
TEST_F(CapiStandIn, HashValuesMatchTheSoftwareDigests) {
    configure(kCryptoProName);
    const capi::Provider provider({}, capi::kGost2012_256Type, capi::kVerifyContext);
    const struct {
        AlgorithmEntry digest;
        const char* value;
    } rows[] = {
        {algorithms::kSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {algorithms::kSha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // As "openssl dgst -md_gost12_512" prints it.
        {algorithms::kGost3411_2012_512,
         "28156e28317da7c98f4fe2bed6b542d0dab85bb224445fcedaf75d46e26d7eb8"
         "d5997f3e0915dd6b7f0aab08d9c8beb0d8c64bae2ab8b3c8c6bc53b3bf0db728"},
    };
    for (const auto& row : rows) {
        capi::Hash hash(provider, Algorithm(row.digest));
        hash.hashData(testsupport::bytesOf("abc"));
        EXPECT_EQ(utils::toLower(utils::toHex(hash.value())), row.value);
    }
}

// An RSA signature OpenSSL made checks through the CSP's type 24; a changed
// byte does not.
TEST_F(CapiStandIn, RsaSignaturesOfOpenSslVerify) {
    configure(kCryptoProName);
    const std::string folder = testsupport::shellQuoted(home_.home());
    // printf adds no line end, so data.bin holds the same 8 bytes as data below; one more byte
    // would change the digest. The && chain stops at the first failing step, and its exit code
    // reaches the assertion.
    const auto made = testsupport::runCommand(
        "cd " + folder +
        " && printf 'rsa data' > data.bin && openssl genpkey -algorithm RSA -pkeyopt "
        "rsa_keygen_bits:1024 -out rsa.key 2>&1 && openssl dgst -sha256 -sign rsa.key -out "
        "rsa.sig data.bin && openssl pkey -in rsa.key -pubout -outform DER -out rsa.spki");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const PublicKeyInfo info(testsupport::readFile(home_.folder() / "rsa.spki"));
    const Bytes signature = testsupport::readFile(home_.folder() / "rsa.sig");
    const Algorithm sha256(algorithms::kSha256);
    const Bytes data = testsupport::bytesOf("rsa data");
    EXPECT_TRUE(capi::verifyRsaSign(data, signature, info.key.rsaKey(), sha256));
    Bytes changed = signature;
    changed[7] ^= 0x20;
    EXPECT_FALSE(capi::verifyRsaSign(data, changed, info.key.rsaKey(), sha256));
    EXPECT_THROW(capi::verifyRsaSign(data, signature, RsaPublicKey(), sha256),
                 std::invalid_argument);
}

}  // namespace

}  // namespace capi_wrapper_test
