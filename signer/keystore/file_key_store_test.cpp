#include "signer/keystore/file_key_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "common/file_lock.h"
#include "common/filesys.h"
#include "pki/crypto/icrypto_errors.h"
#include "pki/gost_params.h"
#include "pki/pem.h"
#include "pki/x509.h"
#include "signer/keystore/digest_std.h"
#include "signer/keystore/key_store_errors.h"
#include "signer/keystore/standart_crypto.h"
#include "signer/testing/key_store_test_support.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using keystoretest::StdKey;
using testsupport::randomBytes;

const fs::path kFixtureFolder = fs::path(__FILE__).parent_path() / "../../tests/fixtures/keystore";
constexpr char16_t kFixturePassword[] = u"fixture-2024";

// A valid private key on every built-in curve (below each group order).
Bytes rawKey(unsigned seed) {
    Bytes key = randomBytes(32, seed);
    key[0] = 0x11;
    return key;
}

class FileKeyStoreTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    // A store over a new file holding the keys.
    std::shared_ptr<FileKeyStore> storeWith(const std::string& name,
                                            const std::vector<StdKey>& keys) {
        keystoretest::writeStdKeyStore(path(name), keys);
        return std::make_shared<FileKeyStore>(path(name), false);
    }

    static std::vector<std::string> aliases(KeyStore& store) {
        std::vector<std::string> out;
        for (const auto& [alias, key] : store.updatedKeys()) {
            out.push_back(alias);
        }
        return out;
    }

    // The store's signature of data verifies with the key's public key.
    static bool verifies(KeyStore& store, const KeyStore::Key& key, const Bytes& data,
                         const Bytes& signature) {
        const Bytes digest =
            DigestStd().digest(data, key->digestAlgorithm(), true, gost3411ParamsOid(false));
        return StandartCrypto().verifySign(digest, signature, store.getPublicKey(key).gostKey(),
                                           key->signAlgorithm(), key->paramsOid());
    }

    testsupport::TemporaryFolder folder_;
    testsupport::TemporaryFolder config_;
    // The container password comes from the settings: keep them empty.
    testsupport::ScopedEnvironment configHome_{"XDG_CONFIG_HOME", config_.path()};
    const StdKey k1_{"k1", rawKey(1), u"pass-1"};
    const StdKey k2_{"k2", rawKey(2), u"\u043F\u0430\u0440\u043E\u043B\u044C"};
};

TEST_F(FileKeyStoreTest, CreatesOnlyFilesThatAreNotThere) {
    EXPECT_THROW(FileKeyStore(path("missing.dat"), false), filesys::ReadFileError);

    FileKeyStore created(path("keys"), true);
    EXPECT_EQ(created.id(), path("keys.dat"));
    EXPECT_TRUE(created.updatedKeys().empty());
    const std::string empty = R"(<KeyStore VERSION="2.013"/>)";
    EXPECT_EQ(fs::file_size(path("keys.dat")), 108 + empty.size() + 1 + 4);
    EXPECT_EQ(created.data(), Bytes(empty.c_str(), empty.c_str() + empty.size() + 1));

    // A '.' anywhere, even in a folder name, keeps the path as given.
    fs::create_directory(folder_ / "store.d");
    FileKeyStore dotted(path("store.d/keys"), true);
    EXPECT_EQ(dotted.id(), path("store.d/keys"));
    EXPECT_TRUE(fs::exists(path("store.d/keys")));

    // Existing files are opened, never replaced.
    keystoretest::writeStdKeyStore(path("other.dat"), {k1_});
    const Bytes before = testsupport::readFile(path("other.dat"));
    FileKeyStore existing(path("other.dat"), true);
    EXPECT_EQ(testsupport::readFile(path("other.dat")), before);
    keystoretest::writeStdKeyStore(path("named.dat"), {k1_});
    FileKeyStore besides(path("named"), true);
    EXPECT_EQ(besides.id(), path("named.dat"));
    EXPECT_EQ(aliases(besides), std::vector<std::string>{"k1"});

    // A file that is there but cannot be read is not replaced either.
    fs::create_directory(folder_ / "folder.dat");
    EXPECT_THROW(FileKeyStore(path("folder.dat"), true), filesys::ReadFileError);
    EXPECT_TRUE(fs::is_directory(folder_ / "folder.dat"));
    testsupport::writeFile(folder_ / "small.dat", Bytes(111, 1));
    EXPECT_THROW(FileKeyStore(path("small.dat"), true), filesys::FileIOError);
    EXPECT_EQ(fs::file_size(folder_ / "small.dat"), 111u);

    // An empty file holds nothing to keep: a new store takes its place, under
    // its own name. Only asked for a new store, and never through a link.
    testsupport::writeFile(folder_ / "empty", Bytes());
    EXPECT_THROW(FileKeyStore(path("empty"), false), filesys::FileIOError);
    FileKeyStore fromEmpty(path("empty"), true);
    EXPECT_EQ(fromEmpty.id(), path("empty"));
    EXPECT_TRUE(fromEmpty.updatedKeys().empty());
    EXPECT_TRUE(FileKeyStore(path("empty"), false).updatedKeys().empty());
    testsupport::writeFile(folder_ / "target.dat", Bytes());
    fs::create_symlink(folder_ / "target.dat", folder_ / "link.dat");
    EXPECT_THROW(FileKeyStore(path("link.dat"), true), filesys::FileIOError);
    EXPECT_EQ(fs::file_size(folder_ / "target.dat"), 0u);
}

TEST_F(FileKeyStoreTest, RefusesOldAndForeignFilesOnOpen) {
    Bytes old(200, '0');
    old[0] = '1';
    old[1] = '1';
    old[2] = '\r';
    old[3] = '\n';
    testsupport::writeFile(folder_ / "old.dat", old);
    EXPECT_THROW(FileKeyStore(path("old.dat"), false), OldVersionFileKeyStoreError);
    testsupport::writeFile(folder_ / "foreign.dat", randomBytes(300, 9));
    EXPECT_THROW(FileKeyStore(path("foreign.dat"), false), NotFileKeyStoreError);
}

TEST_F(FileKeyStoreTest, TamperedFilesAreDetected) {
    keystoretest::writeStdKeyStore(path("s.dat"), {k1_, k2_});
    const Bytes good = testsupport::readFile(path("s.dat"));

    Bytes blockFlipped = good;
    blockFlipped[60] ^= 0x04;
    testsupport::writeFile(folder_ / "s.dat", blockFlipped);
    EXPECT_THROW(FileKeyStore(path("s.dat"), false), NotFileKeyStoreError);

    Bytes bodyFlipped = good;
    bodyFlipped[good.size() - 30] ^= 0x04;
    testsupport::writeFile(folder_ / "s.dat", bodyFlipped);
    FileKeyStore store(path("s.dat"), false);
    EXPECT_THROW(store.updateKeysInfo(), FileKeyStoreCheckSumError);
    EXPECT_TRUE(store.keys().empty());
}

TEST_F(FileKeyStoreTest, KeysAndCrc2RandRoundTrip) {
    keystoretest::writeStdKeyStore(path("s.dat"), {k1_, k2_}, Bytes{0xAB, 0x01});
    FileKeyStore store(path("s.dat"), false);
    EXPECT_EQ(aliases(store), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(store.crc2Rand(), (Bytes{0xAB, 0x01}));
    const auto k1 = store.findKeyByAlias("k1", true);
    EXPECT_EQ(k1->cryptoType(), "std");
    EXPECT_EQ(k1->paramsOid(), "1.2.643.2.2.35.2");
    EXPECT_EQ(toFileKeyRecord(k1)->storeId(), path("s.dat"));

    // A change rewrites the file with the same CRC2_RAND.
    store.setKeyPassword(k1, k1_.password);
    store.setKeyExternalId(k1, 7);
    FileKeyStore reopened(path("s.dat"), false);
    reopened.updateKeysInfo();
    EXPECT_EQ(reopened.crc2Rand(), (Bytes{0xAB, 0x01}));
    EXPECT_EQ(reopened.findKeyByAlias("k1", true)->externalKeyId(), 7u);
}

TEST_F(FileKeyStoreTest, FixtureKeyOpensWithItsPasswordAndMatchesItsCertificate) {
    fs::copy_file(kFixtureFolder / "keystore.dat", folder_ / "fixture.dat");
    FileKeyStore store(path("fixture.dat"), false);
    const auto key = store.findKeyByAlias("fixture-key", false);
    EXPECT_THROW(store.sign(key, {Bytes{1}}, false), PasswordRequired);
    store.setKeyPassword(key, kFixturePassword);
    EXPECT_TRUE(store.isKeyPasswordSet(key));

    const X509 certificate(
        pemToDerCertificate(testsupport::readFile(kFixtureFolder / "certificate.pem")));
    EXPECT_EQ(store.publicKey(key, false), certificate.publicKey(0));
    const Bytes data = testsupport::bytesOf("signed by the fixture key");
    EXPECT_TRUE(verifies(store, key, data, store.sign(key, {data}, false).at(0)));
}

TEST_F(FileKeyStoreTest, WrongPasswordsFailOnlyWhenTheKeyFallsOutOfRange) {
    fs::copy_file(kFixtureFolder / "keystore.dat", folder_ / "fixture.dat");
    FileKeyStore store(path("fixture.dat"), false);
    const auto key = store.findKeyByAlias("fixture-key", false);
    const X509 certificate(
        pemToDerCertificate(testsupport::readFile(kFixtureFolder / "certificate.pem")));
    // The stored key carries no check value: a wrong password is noticed only
    // when it decrypts to a number that is no private key of the curve.
    int refused = 0;
    for (int i = 0; i < 16; ++i) {
        const std::u16string wrong = u"wrong-" + std::u16string(1, static_cast<char16_t>('a' + i));
        try {
            store.setKeyPassword(key, wrong);
            EXPECT_NE(store.publicKey(key, false), certificate.publicKey(0));
            store.forgetKey(key);
        } catch (const icrypto::InvalidPassword&) {
            ++refused;
            EXPECT_FALSE(store.isKeyPasswordSet(key));
        }
    }
    EXPECT_GT(refused, 0);
}

// A wrong password under which the fixture key decrypts to a number in
// range, found while the key has no certificate to tell it from the real one.
std::u16string inRangeWrongPassword(FileKeyStore& store, const KeyStore::Key& key) {
    for (char16_t suffix = u'a'; suffix <= u'z'; ++suffix) {
        const std::u16string wrong = u"wrong-" + std::u16string(1, suffix);
        try {
            store.setKeyPassword(key, wrong);
            store.forgetKey(key);
            return wrong;
        } catch (const icrypto::InvalidPassword&) {
        }
    }
    ADD_FAILURE() << "no wrong password decrypts the fixture key into range";
    return {};
}

X509 fixtureCertificate() {
    return X509(pemToDerCertificate(testsupport::readFile(kFixtureFolder / "certificate.pem")));
}

TEST_F(FileKeyStoreTest, CertificateRefusesAWrongPasswordThatOpensSomeKey) {
    fs::copy_file(kFixtureFolder / "keystore.dat", folder_ / "fixture.dat");
    FileKeyStore store(path("fixture.dat"), false);
    const auto key = store.findKeyByAlias("fixture-key", false);
    const std::u16string wrong = inRangeWrongPassword(store, key);
    key->setCertificate(fixtureCertificate());

    EXPECT_THROW(store.setKeyPassword(key, wrong), icrypto::InvalidPassword);
    EXPECT_FALSE(store.isKeyPasswordSet(key));
    EXPECT_THROW(store.sign(key, {Bytes{1}}, false), PasswordRequired);

    // A wrong password cached without the check is dropped at first use.
    store.cacheKeyPassword(key->alias(), wrong);
    EXPECT_THROW(store.sign(key, {Bytes{1}}, false), icrypto::InvalidPassword);
    EXPECT_FALSE(store.isKeyPasswordSet(key));

    store.setKeyPassword(key, kFixturePassword);
    EXPECT_EQ(store.publicKey(key, false), fixtureCertificate().publicKey(0));
}

// Two stores take turns with the one engine, so each unwraps its key again
// at every turn and finds it already checked against its certificate; a
// wrong password given to one of them after that is refused all the same,
// and the other store signs on.
TEST_F(FileKeyStoreTest, WrongPasswordAfterARememberedCheckIsRefused) {
    fs::copy_file(kFixtureFolder / "keystore.dat", folder_ / "first.dat");
    fs::copy_file(kFixtureFolder / "keystore.dat", folder_ / "second.dat");
    FileKeyStore first(path("first.dat"), false);
    FileKeyStore second(path("second.dat"), false);
    const auto firstKey = first.findKeyByAlias("fixture-key", false);
    const auto secondKey = second.findKeyByAlias("fixture-key", false);
    const std::u16string wrong = inRangeWrongPassword(first, firstKey);
    firstKey->setCertificate(fixtureCertificate());
    secondKey->setCertificate(fixtureCertificate());
    first.setKeyPassword(firstKey, kFixturePassword);
    second.setKeyPassword(secondKey, kFixturePassword);
    const Bytes data = testsupport::bytesOf("signed in turns");
    for (int turn = 0; turn < 2; ++turn) {
        EXPECT_TRUE(verifies(first, firstKey, data, first.sign(firstKey, {data}, false).at(0)));
        EXPECT_TRUE(verifies(second, secondKey, data, second.sign(secondKey, {data}, false).at(0)));
    }

    first.cacheKeyPassword(firstKey->alias(), wrong);
    EXPECT_THROW(first.sign(firstKey, {data}, false), icrypto::InvalidPassword);
    EXPECT_FALSE(first.isKeyPasswordSet(firstKey));
    EXPECT_TRUE(verifies(second, secondKey, data, second.sign(secondKey, {data}, false).at(0)));

    // Nor is the wrong password taken when it is given as the user's.
    EXPECT_THROW(first.setKeyPassword(firstKey, wrong), icrypto::InvalidPassword);
    first.setKeyPassword(firstKey, kFixturePassword);
    EXPECT_TRUE(verifies(first, firstKey, data, first.sign(firstKey, {data}, false).at(0)));
}

// The engine already holds the key a wrong password opened before the
// certificate came: re-encrypting must still not happen.
TEST_F(FileKeyStoreTest, ReEncryptingRefusesAKeyThatIsNotTheCertificates) {
    const std::vector<std::pair<std::string, std::function<void(FileKeyStore&, KeyStore::Key)>>>
        changes{
            {"password", [](FileKeyStore& s, KeyStore::Key k) { s.changeKeyPass(k, u"new"); }},
            {"external id", [](FileKeyStore& s, KeyStore::Key k) { s.setKeyExternalId(k, 77); }},
            {"alias", [](FileKeyStore& s, KeyStore::Key k) { s.changeKeyAlias(k, "renamed"); }},
        };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        const fs::path file = folder_ / ("fixture-" + std::to_string(name.size()) + ".dat");
        fs::copy_file(kFixtureFolder / "keystore.dat", file);
        const Bytes before = testsupport::readFile(file);
        {
            FileKeyStore store(file.string(), false);
            const auto key = store.findKeyByAlias("fixture-key", false);
            const std::u16string wrong = inRangeWrongPassword(store, key);
            store.setKeyPassword(key, wrong);
            key->setCertificate(fixtureCertificate());

            EXPECT_THROW(change(store, key), icrypto::InvalidPassword);
            EXPECT_FALSE(store.isKeyPasswordSet(key));
            EXPECT_EQ(testsupport::readFile(file), before);
        }
        FileKeyStore reopened(file.string(), false);
        const auto key = reopened.findKeyByAlias("fixture-key", false);
        key->setCertificate(fixtureCertificate());
        reopened.setKeyPassword(key, kFixturePassword);
        EXPECT_EQ(reopened.publicKey(key, false), fixtureCertificate().publicKey(0));
    }
}

TEST_F(FileKeyStoreTest, SignsItemsInOrder) {
    auto store = storeWith("s.dat", {k1_});
    const auto key = store->findKeyByAlias("k1", false);
    store->setKeyPassword(key, k1_.password);
    const std::vector<Bytes> items{testsupport::bytesOf("one"), testsupport::bytesOf("two"),
                                   Bytes(100000, 0x33)};
    const auto signatures = store->sign(key, items, false);
    ASSERT_EQ(signatures.size(), 3u);
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_TRUE(verifies(*store, key, items[i], signatures[i])) << i;
        EXPECT_FALSE(verifies(*store, key, items[(i + 1) % 3], signatures[i])) << i;
    }
}

TEST_F(FileKeyStoreTest, ChangesSurviveReopening) {
    auto store = storeWith("s.dat", {k1_, k2_});
    auto k1 = store->findKeyByAlias("k1", false);
    store->setKeyPassword(k1, k1_.password);
    const PublicKey publicKey = store->getPublicKey(k1);

    store->setKeyExternalId(k1, 42);
    store->changeKeyAlias(k1, "  renamed ");
    EXPECT_EQ(k1->alias(), "renamed");
    store->changeKeyPass(k1, u"new-pass");
    EXPECT_EQ(store->getKeyPassword("renamed"), u"new-pass");
    EXPECT_EQ(store->getPublicKey(k1), publicKey);

    FileKeyStore reopened(path("s.dat"), false);
    EXPECT_EQ(aliases(reopened), (std::vector<std::string>{"k2", "renamed"}));
    const auto moved = reopened.findKeyByAlias("renamed", true);
    EXPECT_EQ(moved->externalKeyId(), 42u);
    // The private key now sits under the id text "42" and the new password.
    EXPECT_EQ(getPrivateKey(moved, u"new-pass").keyBytes, k1_.rawKey);
    reopened.setKeyPassword(moved, u"new-pass");
    EXPECT_EQ(reopened.getPublicKey(moved), publicKey);

    const auto k2 = reopened.findKeyByAlias("k2", true);
    reopened.setKeyPassword(k2, k2_.password);
    reopened.deleteKey(k2);
    EXPECT_THROW(reopened.getKeyPassword("k2"), PasswordRequired);
    EXPECT_EQ(aliases(reopened), std::vector<std::string>{"renamed"});
    EXPECT_EQ(aliases(*std::make_shared<FileKeyStore>(path("s.dat"), false)),
              std::vector<std::string>{"renamed"});
}

TEST_F(FileKeyStoreTest, DeletingNeedsThePasswordAndLeavesTheFileAlone) {
    auto store = storeWith("s.dat", {k1_});
    const Bytes before = testsupport::readFile(path("s.dat"));
    const auto k1 = store->findKeyByAlias("k1", false);
    EXPECT_THROW(store->deleteKey(k1), PasswordRequired);
    EXPECT_EQ(testsupport::readFile(path("s.dat")), before);
    EXPECT_THROW(store->changeKeyAlias(k1, "x"), PasswordRequired);
    EXPECT_EQ(testsupport::readFile(path("s.dat")), before);
}

TEST_F(FileKeyStoreTest, TwoStoresOverOneFileKeepEachOthersChanges) {
    keystoretest::writeStdKeyStore(path("s.dat"), {k1_, k2_, StdKey{"k3", rawKey(3), u"p3"}});
    FileKeyStore first(path("s.dat"), false);
    FileKeyStore second(path("s.dat"), false);
    const auto firstK1 = first.findKeyByAlias("k1", false);
    const auto secondK2 = second.findKeyByAlias("k2", false);
    first.setKeyPassword(firstK1, k1_.password);
    second.setKeyPassword(secondK2, k2_.password);

    // The second store still lists k1 after the first deleted it, and must
    // not bring it back with its own change.
    first.deleteKey(firstK1);
    second.changeKeyAlias(secondK2, "k2-renamed");
    EXPECT_EQ(aliases(first), (std::vector<std::string>{"k2-renamed", "k3"}));

    // A rename onto an alias another store has taken meanwhile is refused.
    const auto firstK3 = first.findKeyByAlias("k3", true);
    first.setKeyPassword(firstK3, u"p3");
    const auto secondK3 = second.findKeyByAlias("k3", true);
    first.changeKeyAlias(firstK3, "k3-first");
    const auto renamed = second.findKeyByAlias("k2-renamed", true);
    EXPECT_THROW(second.changeKeyAlias(renamed, "k3-first"), KeyAliasAlreadyExist);

    // A key another store re-encrypted meanwhile is not changed from the
    // stale copy (that would undo the other change): its password is asked
    // for again.
    const auto secondK3First = second.findKeyByAlias("k3-first", false);
    second.setKeyPassword(secondK3First, u"p3");
    first.changeKeyPass(firstK3, u"p3-new");
    EXPECT_THROW(second.setKeyExternalId(secondK3First, 5), PasswordRequired);
    EXPECT_EQ(getPrivateKey(second.findKeyByAlias("k3-first", true), u"p3-new").keyBytes,
              rawKey(3));
    const auto fresh = second.findKeyByAlias("k3-first", false);
    second.setKeyPassword(fresh, u"p3-new");
    second.setKeyExternalId(fresh, 5);
    // A key renamed by another store is no longer found under its old alias.
    second.setKeyPassword(secondK3, u"p3");
    EXPECT_THROW(second.setKeyExternalId(secondK3, 6), KeyNotFound);

    FileKeyStore reopened(path("s.dat"), false);
    EXPECT_EQ(aliases(reopened), (std::vector<std::string>{"k2-renamed", "k3-first"}));
    EXPECT_EQ(reopened.findKeyByAlias("k3-first", true)->externalKeyId(), 5u);
}

TEST_F(FileKeyStoreTest, ConcurrentWritersLoseNoChange) {
    std::vector<StdKey> keys;
    for (int i = 0; i < 4; ++i) {
        keys.push_back(StdKey{"key" + std::to_string(i), rawKey(10 + i), u"pw"});
    }
    keystoretest::writeStdKeyStore(path("s.dat"), keys);
    constexpr int kRounds = 3;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&, i] {
            try {
                FileKeyStore store(path("s.dat"), false);
                const auto key = store.findKeyByAlias("key" + std::to_string(i), false);
                store.setKeyPassword(key, u"pw");
                for (int round = 1; round <= kRounds; ++round) {
                    store.changeKeyPass(key, u"pw" + std::u16string(round, u'!'));
                }
                store.setKeyExternalId(key, 100 + i);
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(failures, 0);
    FileKeyStore result(path("s.dat"), false);
    for (int i = 0; i < 4; ++i) {
        const auto key = result.findKeyByAlias("key" + std::to_string(i), false);
        EXPECT_EQ(key->externalKeyId(), static_cast<uint64_t>(100 + i));
        EXPECT_EQ(getPrivateKey(key, u"pw!!!").keyBytes, keys[i].rawKey);
    }
}

// The engine holds one key for the whole process: sessions signing at once
// with keys of different stores must each get their own key's signatures.
TEST_F(FileKeyStoreTest, ConcurrentSessionsSignWithTheirOwnKeys) {
    constexpr int kThreads = 4;
    constexpr int kSignatures = 60;
    std::vector<std::shared_ptr<FileKeyStore>> stores;
    std::vector<KeyStore::Key> keys;
    for (int i = 0; i < kThreads; ++i) {
        const StdKey key{"k", rawKey(20 + i), u"pw"};
        stores.push_back(storeWith("s" + std::to_string(i) + ".dat", {key}));
        keys.push_back(stores.back()->findKeyByAlias("k", false));
        stores.back()->setKeyPassword(keys.back(), u"pw");
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> sessions;
    for (int i = 0; i < kThreads; ++i) {
        sessions.emplace_back([&, i] {
            const Bytes data = randomBytes(64, static_cast<unsigned>(i));
            for (int n = 0; n < kSignatures; ++n) {
                const Bytes signature = stores[i]->sign(keys[i], {data}, false).at(0);
                if (!verifies(*stores[i], keys[i], data, signature)) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& session : sessions) {
        session.join();
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(FileKeyStoreTest, ForgettingAKeyDropsItsPassword) {
    auto store = storeWith("s.dat", {k1_});
    const auto k1 = store->findKeyByAlias("k1", false);
    store->setKeyPassword(k1, k1_.password);
    store->forgetKey(k1);
    EXPECT_FALSE(store->isKeyPasswordSet(k1));
    EXPECT_THROW(store->sign(k1, {Bytes{1}}, false), PasswordRequired);
    EXPECT_THROW(store->getPublicKey(k1), PasswordRequired);
}

TEST_F(FileKeyStoreTest, WhatTheFileStoreDoesNotDo) {
    auto store = storeWith("s.dat", {k1_});
    const auto k1 = store->findKeyByAlias("k1", false);
    EXPECT_EQ(store->keyStoreType(), 1);
    EXPECT_TRUE(store->isPinSet());
    EXPECT_THROW(store->cryptoType(), FunctionNotImplemented);
    EXPECT_EQ(store->cryptoTypeIfAny(), "");
    EXPECT_THROW(store->setPin(u"1"), FunctionNotImplemented);
    EXPECT_THROW(store->changePin(u"1"), FunctionNotImplemented);
    EXPECT_THROW(store->createNewRsaKey("r", 1, u"pw", 2048), FunctionNotImplemented);
    // Only the keys' own certificates are kept, one in each key's entry.
    EXPECT_TRUE(store->certificateList(1).empty());
    EXPECT_THROW(store->certificateList(2), FunctionNotImplemented);
    EXPECT_THROW(store->importCertificate(Bytes{1}, 2), FunctionNotImplemented);
    EXPECT_THROW(store->findCertificateByKey(k1), CertificateNotFound);
    EXPECT_THROW(store->findKeyByCertificate(Bytes{1}, true), KeyNotFound);
    EXPECT_NE(std::dynamic_pointer_cast<DigestStd>(store->digestEngine()), nullptr);
    // New keys, their random-generator set-up and verification belong to
    // the Crypto-COM library, which is missing here.
    EXPECT_THROW(store->createNewKey("new", 1, Algorithm(algorithms::kGost3410_2001),
                                     "1.2.643.2.2.35.1", "ccom34", u"pw"),
                 CryptoComLoadError);
    EXPECT_THROW(store->needInitRND(), CryptoComLoadError);
    EXPECT_THROW(
        store->verifySign(Bytes{1}, Bytes(64, 1), Bytes(64, 1),
                          Algorithm(algorithms::kGost3410_2001), "1.2.643.2.2.35.1", false),
        CryptoComLoadError);
    EXPECT_EQ(aliases(*store), std::vector<std::string>{"k1"});
}

// Dates the file back to a fixed moment long past, as a file untouched for
// a while is.
void dateBack(const std::string& file) {
    const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A key without a certificate is looked up in the file once; any change of
// the file is seen.
TEST_F(FileKeyStoreTest, RemembersAKeyWithoutCertificateUntilTheFileChanges) {
    auto store = storeWith("s.dat", {k1_});
    dateBack(path("s.dat"));
    const auto k1 = store->findKeyByAlias("k1", false);
    EXPECT_THROW(store->findCertificateByKey(k1), CertificateNotFound);

    // Unreadable content under the same stamp: answered without a read.
    const Bytes original = testsupport::readFile(folder_ / "s.dat");
    const auto overwrite = [&](const Bytes& content) {
        std::fstream file(path("s.dat"), std::ios::in | std::ios::out | std::ios::binary);
        file.write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
        file.close();
        dateBack(path("s.dat"));
    };
    overwrite(Bytes(original.size(), 0));
    EXPECT_THROW(store->findCertificateByKey(k1), CertificateNotFound);
    overwrite(original);

    // Another store gives the key a certificate: the file is replaced.
    FileKeyStore other(path("s.dat"), false);
    other.importUserCertificate(other.findKeyByAlias("k1", false), fixtureCertificate().der());
    EXPECT_EQ(store->findCertificateByKey(k1).der(), fixtureCertificate().der());
    other.deleteUserCertificate(other.findKeyByAlias("k1", false));
    EXPECT_THROW(store->findCertificateByKey(k1), CertificateNotFound);
}

// Two stores over one file: the second changes the key's password while the
// first holds the key and a certificate read before; the first then changes
// the key from its own copy.
TEST_F(FileKeyStoreTest, ChangesStartFromTheFilesEntryAsItIsNow) {
    fs::copy_file(kFixtureFolder / "keystore.dat", folder_ / "fixture.dat");
    FileKeyStore first(path("fixture.dat"), false);
    FileKeyStore second(path("fixture.dat"), false);
    const auto firstKey = first.findKeyByAlias("fixture-key", false);
    const auto secondKey = second.findKeyByAlias("fixture-key", false);
    first.setKeyPassword(firstKey, kFixturePassword);
    second.setKeyPassword(secondKey, kFixturePassword);

    // The certificate comes into the file after the second store read it.
    first.importUserCertificate(firstKey, fixtureCertificate().der());
    second.changeKeyPass(secondKey, u"second");
    FileKeyStore reopened(path("fixture.dat"), false);
    const auto kept = reopened.findKeyByAlias("fixture-key", false);
    EXPECT_EQ(kept->certificate().der(), fixtureCertificate().der());

    // The first store's password was checked against the key before the
    // change, also once it has read the file anew.
    const Bytes before = testsupport::readFile(folder_ / "fixture.dat");
    first.updateKeysInfo();
    EXPECT_THROW(first.setKeyExternalId(firstKey, 7), PasswordRequired);
    EXPECT_FALSE(first.isKeyPasswordSet(firstKey));
    EXPECT_EQ(testsupport::readFile(folder_ / "fixture.dat"), before);
    reopened.setKeyPassword(kept, u"second");
    EXPECT_EQ(reopened.publicKey(kept, false), fixtureCertificate().publicKey(0));
}

// A password checked against the key before another store re-encrypted it
// decrypts the new copy to another key: it is asked for again before that
// copy is used, instead of signing with the wrong key.
TEST_F(FileKeyStoreTest, StalePasswordIsNotUsedOnTheKeysNewCopy) {
    keystoretest::writeStdKeyStore(path("s.dat"), {k1_, k2_});
    FileKeyStore first(path("s.dat"), false);
    FileKeyStore second(path("s.dat"), false);
    first.setKeyPassword(first.findKeyByAlias("k1", false), k1_.password);
    const auto secondK1 = second.findKeyByAlias("k1", false);
    second.setKeyPassword(secondK1, k1_.password);
    second.changeKeyPass(secondK1, u"new");
    // The engine holds one key: another one takes its place.
    second.setKeyPassword(second.findKeyByAlias("k2", false), k2_.password);

    first.updateKeysInfo();
    const auto fresh = first.findKeyByAlias("k1", true);
    EXPECT_THROW(first.sign(fresh, {Bytes{1}}, false), PasswordRequired);
    EXPECT_FALSE(first.isKeyPasswordSet(fresh));
    first.setKeyPassword(fresh, u"new");
    const Bytes signature = first.sign(fresh, {Bytes{1}}, false).at(0);
    EXPECT_TRUE(verifies(first, fresh, Bytes{1}, signature));
}

// A key-store file reached through a link is locked beside the file itself,
// where writers through its real path lock it too.
TEST_F(FileKeyStoreTest, LinkedFileIsLockedBesideTheRealFile) {
    storeWith("real.dat", {k1_});
    fs::create_symlink(folder_ / "real.dat", folder_ / "link.dat");
    EXPECT_EQ(FileKeyStore::lockPath(path("link.dat")), FileKeyStore::lockPath(path("real.dat")));
    const ExclusiveFileLock held(FileKeyStore::lockPath(path("real.dat")));
    EXPECT_THROW(
        ExclusiveFileLock(FileKeyStore::lockPath(path("link.dat")), std::chrono::milliseconds(50)),
        std::runtime_error);
}

// The first processor this process may run on: the writer and the busy
// loop beside it share it.
int firstAllowedProcessor() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                return cpu;
            }
        }
    }
    return -1;
}

// Keeps the calling process on one processor (no change when cpu < 0).
void stayOnProcessor(int cpu) {
    if (cpu >= 0) {
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(cpu, &only);
        ::sched_setaffinity(0, sizeof(only), &only);
    }
}

// A process that keeps one processor busy for its lifetime: a writer made to
// share that processor with it is preempted mid-change, and so more often cut
// off between naming its new file and renaming it, on any number of cores.
class BusyLoop {
public:
    explicit BusyLoop(int cpu) {
        child_ = ::fork();
        if (child_ == 0) {
            stayOnProcessor(cpu);
            volatile unsigned spin = 0;
            for (;;) {
                spin = spin + 1;
            }
        }
    }
    BusyLoop(const BusyLoop&) = delete;
    BusyLoop& operator=(const BusyLoop&) = delete;
    ~BusyLoop() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }

private:
    pid_t child_ = -1;
};

// A writer killed at any moment leaves a file that opens, with the key under
// one of its passwords, and no older copy of the file beside it: neither its
// own nor one an older version left. Once more with a busy loop on the
// writer's processor.
TEST_F(FileKeyStoreTest, KilledWritersLeaveOneStoreThatOpens) {
    const std::u16string passwords[2] = {u"pw-a", u"pw-b"};
    keystoretest::writeStdKeyStore(path("s.dat"), {StdKey{"k1", k1_.rawKey, passwords[0]}});
    fs::copy_file(folder_ / "s.dat", folder_ / ".s.dat.999999.0.tmp");
    const auto currentPassword = [&](FileKeyStore& store) {
        const auto key = store.findKeyByAlias("k1", false);
        for (const auto& password : passwords) {
            if (getPrivateKey(key, password).keyBytes == k1_.rawKey) {
                return password;
            }
        }
        return std::u16string();
    };
    // Changes the key's password back and forth, without end when changes
    // is negative.
    const auto writeLoop = [&](FileKeyStore& store, int changes) {
        std::u16string current = currentPassword(store);
        const auto key = store.findKeyByAlias("k1", false);
        for (int n = 0; changes < 0 || n < changes; ++n) {
            const std::u16string next = current == passwords[0] ? passwords[1] : passwords[0];
            store.setKeyPassword(key, current);
            store.changeKeyPass(key, next);
            current = next;
        }
    };
    const auto temporaryFiles = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(folder_.path())) {
            count += entry.path().filename().string().rfind(".s.dat.", 0) == 0 ? 1 : 0;
        }
        return count;
    };

    // Kills fall anywhere in a change, from reading the file to renaming the
    // new one.
    const auto started = std::chrono::steady_clock::now();
    {
        FileKeyStore store(path("s.dat"), false);
        writeLoop(store, 1);
    }
    const auto cycle = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    EXPECT_EQ(temporaryFiles(), 0);
    std::mt19937 random(7);
    const struct {
        bool busyLoop;
        int kills;
    } rounds[] = {{false, 100}, {true, 60}};
    const int sharedProcessor = firstAllowedProcessor();
    for (const auto& round : rounds) {
        std::optional<BusyLoop> load;
        if (round.busyLoop) {
            load.emplace(sharedProcessor);
        }
        for (int kill = 0; kill < round.kills; ++kill) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                if (round.busyLoop) {
                    stayOnProcessor(sharedProcessor);
                }
                FileKeyStore store(path("s.dat"), false);
                writeLoop(store, -1);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % (cycle.count() + 1)));
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            FileKeyStore store(path("s.dat"), false);
            ASSERT_FALSE(currentPassword(store).empty()) << round.busyLoop << " " << kill;
            ASSERT_EQ(temporaryFiles(), 0) << round.busyLoop << " " << kill;
        }
    }
    FileKeyStore store(path("s.dat"), false);
    writeLoop(store, 1);
    EXPECT_EQ(temporaryFiles(), 0);
}

}  // namespace

namespace {

// OpenSSL with its GOST engine checks what the fixture key signs, against
// the public key of the certificate OpenSSL made for it.
TEST(FileKeyStoreIntegration, OpenSslVerifiesTheFixtureKeysSignatures) {
    testsupport::TemporaryFolder work;
    testsupport::TemporaryFolder config;
    testsupport::ScopedEnvironment configHome("XDG_CONFIG_HOME", config.path());
    fs::copy_file(kFixtureFolder / "keystore.dat", work / "fixture.dat");
    FileKeyStore store((work / "fixture.dat").string(), false);
    const auto key = store.findKeyByAlias("fixture-key", false);
    store.setKeyPassword(key, kFixturePassword);

    const Bytes data = testsupport::randomBytes(5000, 77);
    testsupport::writeFile(work / "data.bin", data);
    const std::string certificate = testsupport::shellQuoted(kFixtureFolder / "certificate.pem");
    const std::string publicKey = testsupport::shellQuoted(work / "public.pem");
    ASSERT_EQ(testsupport::runCommand("openssl x509 -engine gost -in " + certificate +
                                      " -pubkey -noout -out " + publicKey + " 2>/dev/null")
                  .exitCode,
              0);
    const auto verify = [&](const Bytes& signature) {
        testsupport::writeFile(work / "signature.bin", signature);
        return testsupport::runCommand("openssl dgst -engine gost -md_gost94 -verify " + publicKey +
                                       " -signature " +
                                       testsupport::shellQuoted(work / "signature.bin") + " " +
                                       testsupport::shellQuoted(work / "data.bin") + " 2>/dev/null")
            .output;
    };
    const Bytes signature = store.rawSign(key, {data}, false, {}).at(0);
    EXPECT_EQ(verify(signature), "Verified OK\n");
    Bytes tampered = signature;
    tampered[10] ^= 1;
    EXPECT_NE(verify(tampered), "Verified OK\n");
}

}  // namespace
