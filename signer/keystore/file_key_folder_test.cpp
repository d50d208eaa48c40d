#include "signer/keystore/file_key_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/filesys.h"
#include "pki/gost_params.h"
#include "signer/keystore/digest_std.h"
#include "signer/keystore/file_key_store.h"
#include "signer/keystore/standart_crypto.h"
#include "signer/testing/key_store_test_support.h"
#include "tests/support/test_support.h"

namespace file_key_folder_test {

namespace {

using keystoretest::StdKey;

Bytes rawKey(unsigned seed) {
    Bytes key = testsupport::randomBytes(32, seed);
    key[0] = 0x22;
    return key;
}

class FileKeyFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        keystoretest::writeStdKeyStore(
            file("a.dat"), {a1_, StdKey{"k2", rawKey(2), u"pw", "1.2.643.2.2.35.1", 12}});
        keystoretest::writeStdKeyStore(file("b.dat"), {b1_});
        testsupport::writeFile(folder_ / "notes.txt", testsupport::bytesOf("not a key store"));
        Bytes old(200, '7');
        old[0] = '1';
        old[1] = '1';
        old[2] = '\n';
        testsupport::writeFile(folder_ / "old.dat", old);
    }

    std::string file(const std::string& name) const { return (folder_ / name).string(); }
    std::string alias(const std::string& name, const std::string& inFile) const {
        return file(name) + "_" + inFile;
    }

    testsupport::TemporaryFolder folder_;
    testsupport::TemporaryFolder config_;
    testsupport::ScopedEnvironment configHome_{"XDG_CONFIG_HOME", config_.path()};
    const StdKey a1_{"k1", rawKey(1), u"pw-a", "1.2.643.2.2.35.2", 11};
    const StdKey b1_{"k1", rawKey(3), u"pw-b", "1.2.643.2.2.35.2", 21};
};

TEST_F(FileKeyFolderTest, OffersTheKeysOfEveryKeyStoreFile) {
    FileKeyFolder folder(folder_.path());
    EXPECT_EQ(folder.id(), folder_.path());
    EXPECT_EQ(folder.keyStoreType(), 5);
    std::vector<std::string> aliases;
    for (const auto& [name, key] : folder.updatedKeys()) {
        aliases.push_back(name);
        EXPECT_EQ(key->alias(), name);
    }
    EXPECT_EQ(aliases, (std::vector<std::string>{alias("a.dat", "k1"), alias("a.dat", "k2"),
                                                 alias("b.dat", "k1")}));
    EXPECT_EQ(toFileKeyRecord(folder.findKeyByAlias(alias("b.dat", "k1"), true))->storeId(),
              file("b.dat"));
}

TEST_F(FileKeyFolderTest, EmptyAndMissingFolders) {
    testsupport::TemporaryFolder empty;
    EXPECT_TRUE(FileKeyFolder(empty.path()).updatedKeys().empty());
    EXPECT_THROW(FileKeyFolder(empty.path() + "/missing"), filesys::ReadFolderError);
}

TEST_F(FileKeyFolderTest, KeysOfDifferentFilesSignAsThemselves) {
    FileKeyFolder folder(folder_.path());
    folder.updateKeysInfo();
    const auto a1 = folder.findKeyByAlias(alias("a.dat", "k1"), true);
    const auto b1 = folder.findKeyByAlias(alias("b.dat", "k1"), true);
    folder.setKeyPassword(a1, a1_.password);
    folder.setKeyPassword(b1, b1_.password);
    EXPECT_NE(folder.getPublicKey(a1), folder.getPublicKey(b1));

    const Bytes data = testsupport::bytesOf("folder data");
    for (const auto& key : {a1, b1, a1}) {
        const Bytes signature = folder.sign(key, {data}, false).at(0);
        const Bytes digest =
            DigestStd().digest(data, key->digestAlgorithm(), true, gost3411ParamsOid(false));
        EXPECT_TRUE(StandartCrypto().verifySign(digest, signature,
                                                folder.getPublicKey(key).gostKey(),
                                                key->signAlgorithm(), key->paramsOid()));
    }
    // The same key through its own file gives the same public key.
    FileKeyStore own(file("b.dat"), false);
    const auto ownKey = own.findKeyByAlias("k1", false);
    own.setKeyPassword(ownKey, b1_.password);
    EXPECT_EQ(own.getPublicKey(ownKey), folder.getPublicKey(b1));

    folder.forgetKey(a1);
    EXPECT_THROW(folder.sign(a1, {data}, false), PasswordRequired);
}

TEST_F(FileKeyFolderTest, OnlyUsesKeys) {
    keystoretest::writeStdKeyStore(file("c.dat"), {StdKey{"no-id", rawKey(4), u"pw"}});
    FileKeyFolder folder(folder_.path());
    const auto noId = folder.findKeyByAlias(alias("c.dat", "no-id"), false);
    EXPECT_THROW(folder.setKeyPassword(noId, u"pw"), EmptyExtKeyId);
    const auto a1 = folder.findKeyByAlias(alias("a.dat", "k1"), true);
    folder.setKeyPassword(a1, a1_.password);
    EXPECT_THROW(folder.changeKeyAlias(a1, "x"), FunctionNotImplemented);
    EXPECT_THROW(folder.deleteKey(a1), FunctionNotImplemented);
    EXPECT_THROW(folder.changeKeyPass(a1, u"x"), FunctionNotImplemented);
    EXPECT_THROW(folder.setKeyExternalId(a1, 5), FunctionNotImplemented);
    EXPECT_THROW(folder.createNewKey("n", 1, a1->signAlgorithm(), "1.2.643.2.2.35.1", "std", u"p"),
                 FunctionNotImplemented);
    EXPECT_THROW(folder.cryptoType(), FunctionNotImplemented);
    EXPECT_EQ(folder.cryptoTypeIfAny(), "");
    EXPECT_FALSE(folder.needInitRND());
    EXPECT_TRUE(folder.isPinSet());
}

TEST_F(FileKeyFolderTest, FactoryMakesTheStoreOfAKind) {
    EXPECT_NE(std::dynamic_pointer_cast<FileKeyStore>(getFileKeyStore(1, file("a.dat"), false)),
              nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<FileKeyFolder>(getFileKeyStore(5, folder_.path(), true)),
              nullptr);
    EXPECT_THROW(getFileKeyStore(0, file("a.dat"), false), KeyStoreNotSelected);
    EXPECT_THROW(getFileKeyStore(2, file("a.dat"), false), KeyStoreNotSelected);
    EXPECT_THROW(getFileKeyStore(7, folder_.path(), false), CryptoComLoadError);
    EXPECT_THROW(getFileKeyStore(1, file("missing.dat"), false), filesys::ReadFileError);
}

}  // namespace

}  // namespace file_key_folder_test
