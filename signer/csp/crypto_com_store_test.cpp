/*
 * Runs CryptoComStore over real folders on disk and checks both what its calls return and which
 * files they leave behind. The fixture stages a library release and installs an engine for it as
 * the process's instance, which the stores use rather than an engine of their own. Replacing that
 * instance drops the loaded PSE and key while the folder stays, so a test can reopen the folder
 * with a second store, as a later process would. A PSE has to be made before a key can be, and
 * keys are fetched again after a reopening or renaming.
 */
#include "signer/csp/crypto_com_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/algorithm_entries.h"
#include "common/filesys.h"
#include "common/hex.h"
#include "pki/pem.h"
#include "signer/csp/crypto_com.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/ccom_test_support.h"
#include "signer/testing/crypto_com_seam.h"
#include "tests/support/test_support.h"

namespace crypto_com_store_test {

namespace {

namespace fs = std::filesystem;
using ccomtest::StagedLibrary;
using ccomtest::TypingSource;

const Algorithm kGost2001{algorithms::kGost3410_2001};
constexpr const char* kCurveA = "1.2.643.2.2.35.1";

// A store test runs with the release it stages as the process's engine.
class CryptoComStoreTest : public ::testing::Test {
protected:
    explicit CryptoComStoreTest(const char* release = "ccom34") : staged_(release) { restart(); }
    // Takes the engine out of the process before staged_ and folder_ are destroyed, since a
    // destructor's body runs ahead of its members' destructors.
    ~CryptoComStoreTest() override { replaceCryptoComInstance(nullptr); }

    // As a new process: a fresh engine without PSE or key.
    void restart() { replaceCryptoComInstance(std::make_shared<CryptoCom>(staged_.folders())); }

    // A sub-folder of the temporary folder, so that what lies beside the PSE folder, such as
    // certify()'s output, is not taken for part of the store.
    std::string root() const { return (folder_ / "pse").string(); }
    fs::path file(const std::string& name) const { return folder_ / "pse" / name; }

    // A PSE-folder store with its PSE and one key.
    std::shared_ptr<CryptoComStore> storeWithKey(const std::string& alias) {
        // The order matters: this release asks for typed input first, and createNewKey() needs the
        // PSE that initRND() makes from it.
        auto store = std::make_shared<CryptoComStore>(root(), true);
        EXPECT_TRUE(store->needInitRND());
        store->initRND(std::make_shared<TypingSource>());
        EXPECT_FALSE(store->needInitRND());
        store->createNewKey(alias, 7, kGost2001, kCurveA, "", u"pass-1");
        return store;
    }

    // The mask 0077 picks the permission bits of group and others: mode 0600 leaves 0 and passes,
    // 0640 leaves 040 and fails. A missing file gives false as well, so this also checks that the
    // file exists.
    static bool isPrivateFile(const fs::path& path) {
        struct stat status {};
        return stat(path.c_str(), &status) == 0 && (status.st_mode & 0077) == 0;
    }

    // A GOST certificate for the key from OpenSSL's test CA, with the serial.
    Bytes certify(const std::string& serial) {
        // The certificate is self-signed with a newly generated other.key, so it belongs to no key
        // of the store. The steps are joined by && so that the first failure becomes the exit
        // code, and 2>&1 brings its message into made.output.
        const auto made = testsupport::runCommand(
            "cd " + testsupport::shellQuoted(folder_.path()) +
            " && export OPENSSL_CONF=/dev/null && openssl genpkey -engine gost -algorithm gost2001 "
            "-pkeyopt paramset:A -out other.key 2>&1 && openssl req -engine gost -x509 -new "
            "-key other.key -subj /CN=other -set_serial " +
            serial + " -days 3 -outform DER -out other.der 2>&1");
        EXPECT_EQ(made.exitCode, 0) << made.output;
        return testsupport::readFile(folder_ / "other.der");
    }

    StagedLibrary staged_;
    testsupport::TemporaryFolder folder_;
};

// The stages build on one another in a single folder: create, reopen, sign, change the password,
// rename, delete.
TEST_F(CryptoComStoreTest, KeyLifeInAPseFolder) {
    auto store = storeWithKey("mykey");
    for (const char* part : {"mk.db3", "kek.opq", "masks.db3", "rand.opq", "keys/mykey.key"}) {
        EXPECT_TRUE(isPrivateFile(file(part))) << part;
    }
    const auto keys = store->updatedKeys();
    ASSERT_EQ(keys.size(), 1u);
    const auto key = keys.begin()->second;
    EXPECT_EQ(key->alias(), "mykey.key");
    EXPECT_EQ(key->cryptoType(), "ccom34");
    // The name "second" is free, but the folder takes only one key.
    EXPECT_THROW(store->createNewKey("second", 0, kGost2001, kCurveA, "", u"p"),
                 std::runtime_error);

    // A new process opens the folder: the PSE is loaded and rand and masks
    // are written back.
    const Bytes rand = testsupport::readFile(file("rand.opq"));
    // The old rand has to be read before this point, because opening the folder below rewrites the
    // file.
    restart();
    store = std::make_shared<CryptoComStore>(root(), false);
    EXPECT_NE(testsupport::readFile(file("rand.opq")), rand);
    auto reopened = store->updatedKeys().begin()->second;
    reopened->setSignAlgorithm(kGost2001);
    reopened->setParamsOid(kCurveA);
    // After a restart no password is cached, so signing is refused. A wrong password is rejected
    // by setKeyPassword() itself and not first by a later signature.
    EXPECT_THROW(store->sign(reopened, {{1, 2, 3}}, false), PasswordRequired);
    EXPECT_THROW(store->setKeyPassword(reopened, u"wrong"), InvalidPassword);
    store->setKeyPassword(reopened, u"pass-1");
    const Bytes data = testsupport::bytesOf("data to sign");
    // Two items give two signatures. Each is checked on its own, one against its data and the
    // other against different data.
    const auto signatures = store->sign(reopened, {data, data}, false);
    ASSERT_EQ(signatures.size(), 2u);
    const Bytes publicKey = store->getPublicKey(reopened).gostKey();
    EXPECT_TRUE(store->verifySign(data, signatures[0], publicKey, kGost2001, kCurveA, false));
    EXPECT_FALSE(store->verifySign(testsupport::bytesOf("other"), signatures[1], publicKey,
                                   kGost2001, kCurveA, false));

    store->changeKeyPass(reopened, u"pass-2");
    // A new engine and store show that the new password reached the key file and was not just
    // cached.
    restart();
    store = std::make_shared<CryptoComStore>(root(), false);
    reopened = store->updatedKeys().begin()->second;
    EXPECT_THROW(store->setKeyPassword(reopened, u"pass-1"), InvalidPassword);
    store->setKeyPassword(reopened, u"pass-2");

    // Renaming needs the password set just above. The key is then looked up again under its new
    // alias, and the equal public key shows that the file still holds the same key.
    store->changeKeyAlias(reopened, "renamed");
    EXPECT_FALSE(fs::exists(file("keys/mykey.key")));
    EXPECT_TRUE(isPrivateFile(file("keys/renamed.key")));
    reopened = store->updatedKeys().begin()->second;
    EXPECT_EQ(reopened->alias(), "renamed.key");
    EXPECT_EQ(store->getPublicKey(reopened).gostKey(), publicKey);

    store->deleteKey(reopened);
    EXPECT_TRUE(store->updatedKeys().empty());
    EXPECT_FALSE(fs::exists(file("keys/renamed.key")));
}

TEST_F(CryptoComStoreTest, AliasesThatAreNoFileNameWriteNothing) {
    auto store = std::make_shared<CryptoComStore>(root(), true);
    store->initRND(std::make_shared<TypingSource>());
    for (const std::string& alias :
         std::vector<std::string>{"../outside", "a/b", "a\\b", "..", "", "a\nb"}) {
        // The PSE already exists here, so the name is the only ground for refusal.
        EXPECT_THROW(store->createNewKey(alias, 0, kGost2001, kCurveA, "", u"p"), InvalidKeyAlias)
            << alias;
    }
    EXPECT_TRUE(fs::is_empty(file("keys")));
    EXPECT_FALSE(fs::exists(folder_ / "outside.key"));
    // The suffix test looks for ".key" anywhere in the name, so "a.keyring" stays as it is.
    EXPECT_EQ(CryptoComStore::keyFileName("a.keyring"), "a.keyring");
    EXPECT_EQ(CryptoComStore::keyFileName("mykey"), "mykey.key");
}

TEST_F(CryptoComStoreTest, RenamingNeedsThePasswordAndAFreeName) {
    auto store = storeWithKey("first");
    // Fetched before taken.key is planted, so that the list holds just the real key.
    auto key = store->updatedKeys().begin()->second;
    testsupport::writeFile(file("keys/taken.key"), {1});
    EXPECT_THROW(store->changeKeyAlias(key, "taken"), KeyAliasAlreadyExist);
    // The password is cached under the full file name, "first.key", which is what alias() returns.
    store->forgetKeyPassword(key->alias());
    EXPECT_THROW(store->changeKeyAlias(key, "free"), PasswordRequired);
    EXPECT_TRUE(fs::exists(file("keys/first.key")));
    EXPECT_FALSE(fs::exists(file("keys/free.key")));
}

TEST_F(CryptoComStoreTest, MissingPsePartsAskForInitialisation) {
    storeWithKey("k");
    // One missing part of the four is enough. The restart matters too, as the engine would
    // otherwise still hold the PSE made above.
    fs::remove(file("rand.opq"));
    restart();
    EXPECT_THROW(CryptoComStore(root(), false), ccom::ctx::PseNotInitialized);
    CryptoComStore store(root(), true);
    EXPECT_TRUE(store.needInitRND());
}

TEST_F(CryptoComStoreTest, CertificatesByKindAndName) {
    auto store = std::make_shared<CryptoComStore>(root(), true);
    const Bytes other = certify("0x0102");
    // Kind 0 returns the serial number as the id and names the file by its hex digits, here 01 02
    // and 0102.pem. Kind 1 returns a fixed file name instead.
    EXPECT_EQ(store->importCertificate(other, 0), (Bytes{0x01, 0x02}));
    EXPECT_TRUE(fs::exists(file("0102.pem")));
    EXPECT_EQ(store->importCertificate(other, 1), testsupport::bytesOf("/cert.pem"));
    store->importCertificate(other, 2);
    EXPECT_THROW(store->importCertificate(other, 4), std::invalid_argument);

    // Name filters: which names count for which kind.
    const Bytes pem = derToPemCertificate(other);
    for (const char* name : {"certificate.pem", "ca.pem", "b.pem", "c.pem", "notes.txt"}) {
        testsupport::writeFile(file(name), pem);
    }
    fs::create_directories(file("cert"));
    // A lone BEGIN line is no certificate. "cert" is searched for kinds 0, 1 and 3, so their
    // counts below also show that such a file is passed over without failing the listing.
    testsupport::writeFile(file("cert/a.pem"), testsupport::bytesOf("-----BEGIN CERTIFICATE-----"));
    struct Case {
        int32_t kind;
        size_t count;
    };
    for (const auto& c : {Case{1, 2}, Case{2, 2}, Case{0, 3}, Case{3, 3}}) {
        const auto listed = store->certificateList(c.kind);
        EXPECT_EQ(listed.size(), c.count) << c.kind;
        // The readable files all hold the same certificate, so the counts differ by file name and
        // place, not by content.
        for (const auto& certificate : listed) {
            EXPECT_EQ(certificate.id(), (Bytes{0x01, 0x02}));
        }
    }
    store->deleteCertificate({0x01, 0x02}, 0);
    // For kind 1 the id does not have to match: cert.pem goes although 09 is not its serial
    // number.
    store->deleteCertificate({0x09}, 1);
    EXPECT_FALSE(fs::exists(file("0102.pem")));
    EXPECT_FALSE(fs::exists(file("cert.pem")));
    EXPECT_THROW(store->certificateList(4), std::invalid_argument);
}

class SelfGatheringStoreTest : public CryptoComStoreTest {
protected:
    SelfGatheringStoreTest() : CryptoComStoreTest("ccom35") {}
};

TEST_F(SelfGatheringStoreTest, PseIsMadeWhenFirstNeeded) {
    CryptoComStore store(root(), true);
    // This release gathers its own randomness, so no source is passed, and the PSE files are there
    // once this call has returned.
    EXPECT_FALSE(store.needInitRND());
    EXPECT_TRUE(fs::exists(file("mk.db3")));
    EXPECT_TRUE(fs::exists(file("rand.opq")));
}

}  // namespace

}  // namespace crypto_com_store_test
