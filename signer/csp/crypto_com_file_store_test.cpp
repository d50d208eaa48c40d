// Crypto-COM keys in key-store files, with a release of our library staged
// as the process's engine: the key container travels with the key, and the
// library's MAC turns a wrong password into InvalidPassword.

#include <gtest/gtest.h>

#include <string>

#include "common/algorithm_entries.h"
#include "signer/csp/crypto_com.h"
#include "signer/keystore/file_key_store.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/ccom_test_support.h"
#include "signer/testing/crypto_com_seam.h"
#include "tests/support/test_support.h"

namespace crypto_com_file_store_test {

namespace {

using ccomtest::StagedLibrary;
using ccomtest::TypingSource;

const Algorithm kGost2001{algorithms::kGost3410_2001WithGost3411_94};
constexpr const char* kCurveA = "1.2.643.2.2.35.1";

class CryptoComFileStoreTest : public ::testing::TestWithParam<const char*> {
protected:
    CryptoComFileStoreTest() : staged_(GetParam()) { restart(); }
    ~CryptoComFileStoreTest() override { replaceCryptoComInstance(nullptr); }

    void restart() { replaceCryptoComInstance(std::make_shared<CryptoCom>(staged_.folders())); }
    std::string path() const { return (folder_ / "keys.dat").string(); }

    StagedLibrary staged_;
    testsupport::TemporaryFolder folder_;
};

TEST_P(CryptoComFileStoreTest, KeyIsMadeUsedRenamedAndReopened) {
    auto store = std::make_shared<FileKeyStore>(path(), true);
    if (std::string(GetParam()) == "ccom35") {
        // This release gathers its own entropy when the store asks.
        EXPECT_FALSE(store->needInitRND());
    } else {
        EXPECT_TRUE(store->needInitRND());
        store->initRND(std::make_shared<TypingSource>());
        EXPECT_FALSE(store->needInitRND());
    }
    const Algorithm algorithm = kGost2001;
    if (std::string(GetParam()) == "ccom35") {
        // It makes no GOST R 34.10-2001 keys, and 2012 waits for the hash.
        EXPECT_THROW(store->createNewKey("k", 1, algorithm, kCurveA, "", u"p"),
                     UnsupportedAlgorithm);
        return;
    }
    auto key = store->createNewKey("k", 1, algorithm, kCurveA, "", u"pass-1");
    EXPECT_EQ(key->cryptoType(), std::string(GetParam()) == "ccom33_40_41" ? "ccom33" : GetParam());
    const Bytes data = testsupport::bytesOf("document");
    const Bytes signature = store->sign(key, {data}, false).at(0);
    const Bytes publicKey = store->getPublicKey(key).gostKey();
    EXPECT_TRUE(store->verifySign(data, signature, publicKey, algorithm, kCurveA, false));

    store->changeKeyPass(key, u"pass-2");
    store->changeKeyAlias(key, "renamed");

    // Another process: the key's container comes from the file.
    restart();
    store = std::make_shared<FileKeyStore>(path(), false);
    key = store->findKeyByAlias("renamed", false);
    EXPECT_THROW(store->setKeyPassword(key, u"pass-1"), InvalidPassword);
    store->setKeyPassword(key, u"pass-2");
    EXPECT_EQ(store->getPublicKey(key).gostKey(), publicKey);
    EXPECT_TRUE(store->verifySign(data, store->sign(key, {data}, true).at(0), publicKey, algorithm,
                                  kCurveA, true));
}

INSTANTIATE_TEST_SUITE_P(Releases, CryptoComFileStoreTest,
                         ::testing::Values("ccom34", "ccom33_40_41", "ccom35"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

}  // namespace crypto_com_file_store_test
