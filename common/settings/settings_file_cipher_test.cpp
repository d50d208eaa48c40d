/*
 * Checks the cipher through the real store: a property is written to the settings file, whose
 * bytes are then deciphered by hand or read again under other key constants. The fixture builds
 * its ScopedHome before each test body touches the file or the registry.
 */
#include "common/settings/settings_file_cipher.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/host_settings.h"
#include "common/settings/user_settings.h"
#include "common/text_utils.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost3411.h"
#include "platform/registry/registry_file.h"
#include "tests/support/test_support.h"

namespace settings_file_cipher_test {

namespace {

class SettingsFileCipherTest : public ::testing::Test {
protected:
    void setKeyConstant(const std::string& value) {
        platform::registry::writeString(kHostSettingsKey, kSettingsKeyValue, value);
    }

    testsupport::ScopedHome home_;
};

TEST_F(SettingsFileCipherTest, FileIsEncipheredUnderTheUsersKey) {
    userSettingsStore().set("K", "value");
    const Bytes file = testsupport::readFile(settingsFilePath());
    const Bytes body = testsupport::bytesOf("K=value\n");
    // Counter mode adds no padding: "K=value\n" is 8 bytes, and so is the file.
    ASSERT_EQ(file.size(), body.size());
    EXPECT_NE(file, body);

    // The key: GOST R 34.11-94 of the constant and the user's name.
    Bytes material = settingsKeyConstant();
    const std::string user = utils::currentUserName();
    material.insert(material.end(), user.begin(), user.end());
    const Bytes key = icrypto::gost3411Hash(material);
    // Spelled out again instead of shared, so that a changed initial vector in the cipher, which
    // would make existing files unreadable, fails this test.
    const Bytes iv{0x91, 0xE7, 0x3A, 0x41, 0x2F, 0x96, 0x76, 0xAC};
    EXPECT_EQ(icrypto::gost28147CtrCrypt(file, iv, key), body);
    EXPECT_TRUE(GostSettingsFileCipher().crypt({}).empty());
}

TEST_F(SettingsFileCipherTest, KeyConstantIsASetting) {
    const Bytes builtIn = settingsKeyConstant();
    ASSERT_EQ(builtIn.size(), 32u);
    setKeyConstant(utils::toHex(builtIn));
    EXPECT_EQ(settingsKeyConstant(), builtIn);

    userSettingsStore().set("K", "value");
    const Bytes written = testsupport::readFile(settingsFilePath());

    // Another constant cannot read the file, and does not replace it.
    setKeyConstant(std::string(64, '1'));
    // Under the wrong key the body is not made of well-formed lines: get finds no K, and set
    // refuses before it saves anything.
    EXPECT_THROW(userSettingsStore().get("K"), ClientPropertyNotSet);
    EXPECT_THROW(userSettingsStore().set("L", "x"), BasicException);
    EXPECT_EQ(testsupport::readFile(settingsFilePath()), written);

    // A value that is not 32 bytes of hex is an error, not a fallback.
    setKeyConstant("12AB");
    EXPECT_THROW(settingsKeyConstant(), std::runtime_error);
    // The store catches the error from the bad constant and returns no entries, marked as not
    // replaceable. That is why load is merely empty while set throws.
    EXPECT_TRUE(userSettingsStore().load().empty());
    EXPECT_THROW(userSettingsStore().set("L", "x"), BasicException);
    EXPECT_EQ(testsupport::readFile(settingsFilePath()), written);

    // Without the registry value the built-in constant is in force again, and the untouched file
    // becomes readable.
    platform::registry::deleteValue(kHostSettingsKey, kSettingsKeyValue);
    EXPECT_EQ(userSettingsStore().get("K"), "value");
}

}  // namespace

}  // namespace settings_file_cipher_test
