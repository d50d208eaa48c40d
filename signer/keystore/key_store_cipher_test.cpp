#include "signer/keystore/key_store_cipher.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/hex.h"
#include "common/host_settings.h"
#include "platform/registry/registry_file.h"
#include "signer/keystore/key_store_errors.h"
#include "tests/support/test_support.h"

namespace key_store_cipher_test {

namespace {

Bytes sequence(size_t size, uint8_t first = 0) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<uint8_t>(first + i);
    }
    return out;
}

TEST(RepeatToBlockSize, RepeatsUpToTheNextMultipleOf32) {
    EXPECT_TRUE(repeatToBlockSize({}).empty());
    EXPECT_EQ(repeatToBlockSize({7}), Bytes(32, 7));
    const Bytes three{1, 2, 3};
    const Bytes extended = repeatToBlockSize(three);
    ASSERT_EQ(extended.size(), 32u);
    EXPECT_EQ(extended[30], 1);
    EXPECT_EQ(extended[31], 2);
    EXPECT_EQ(repeatToBlockSize(sequence(32)), sequence(32));
    const Bytes longer = repeatToBlockSize(sequence(33));
    ASSERT_EQ(longer.size(), 64u);
    EXPECT_EQ(longer[33], 0);
    EXPECT_EQ(longer[63], 30);
}

TEST(DerivePasswordKey, RefusesShortSaltsAndDependsOnEveryInput) {
    const Bytes salt = sequence(32);
    const Bytes diversifier = sequence(32, 100);
    EXPECT_THROW(derivePasswordKey(sequence(31), u"480275", diversifier), std::invalid_argument);

    const Bytes key = derivePasswordKey(salt, u"480275", diversifier);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(derivePasswordKey(salt, u"480275", diversifier), key);
    EXPECT_NE(derivePasswordKey(salt, u"480276", diversifier), key);
    EXPECT_NE(derivePasswordKey(sequence(32, 1), u"480275", diversifier), key);
    EXPECT_NE(derivePasswordKey(salt, u"480275", sequence(32, 101)), key);
    // An empty password, and one whose UTF-16 form is exactly one block.
    EXPECT_EQ(derivePasswordKey(salt, u"", diversifier).size(), 32u);
    EXPECT_EQ(derivePasswordKey(salt, u"0123456789abcdef", diversifier).size(), 32u);
}

// Frozen answers: the derivation and the key-material cipher are part of the
// file format, so their output must never change between builds.
TEST(DerivePasswordKey, KeepsTheFormatOfExistingFiles) {
    const KeyStoreCipher container = KeyStoreCipher::fromPassword(sequence(32), u"480275");
    EXPECT_EQ(utils::toHex(container.key()),
              "C90C448992363444A66A9F3EE6B73FC4E83CFA46AA1D0667777230A592FDBBC1");
    EXPECT_EQ(utils::toHex(container.iv()).size(), 16u);
    const KeyStoreCipher keyMaterial = KeyStoreCipher::forKeyMaterial("k1", u"secret");
    EXPECT_EQ(utils::toHex(keyMaterial.key()),
              "4A6A4A90789827F5C137541234837F5C87666B29F5CE94E41EE4DE5AEDF20BF2");
    EXPECT_TRUE(keyMaterial.macKey().empty());
    EXPECT_EQ(utils::toHex(keyMaterial.iv()), "6F6339D21F79AFB8");
}

TEST(KeyStoreCipher, ContainerKeySetHasThreeIndependentParts) {
    const KeyStoreCipher cipher = KeyStoreCipher::fromPassword(sequence(32), u"480275");
    EXPECT_EQ(cipher.key().size(), 32u);
    EXPECT_EQ(cipher.macKey().size(), 32u);
    EXPECT_EQ(cipher.iv().size(), 8u);
    EXPECT_NE(cipher.key(), cipher.macKey());
    EXPECT_NE(Bytes(cipher.key().begin(), cipher.key().begin() + 8), cipher.iv());
}

TEST(KeyStoreCipher, ContentBlockIsKeyThenIvThenMacKey) {
    const KeyStoreCipher cipher = KeyStoreCipher::fromContentBlock(sequence(72));
    EXPECT_EQ(cipher.key(), sequence(32));
    EXPECT_EQ(cipher.iv(), sequence(8, 32));
    EXPECT_EQ(cipher.macKey(), sequence(32, 40));
    EXPECT_THROW(KeyStoreCipher::fromContentBlock(sequence(39)), std::invalid_argument);
}

TEST(KeyStoreCipher, EncryptAppendsTheMacOfThePlainTextAndDecryptChecksIt) {
    const KeyStoreCipher cipher = KeyStoreCipher::fromContentBlock(sequence(72));
    const Bytes plain = sequence(45, 9);
    const Bytes sealed = cipher.transform(plain, CipherMode::kEncrypt);
    ASSERT_EQ(sealed.size(), plain.size() + 4);
    EXPECT_EQ(Bytes(sealed.end() - 4, sealed.end()), cipher.mac(plain));
    EXPECT_NE(Bytes(sealed.begin(), sealed.end() - 4), plain);
    EXPECT_EQ(cipher.transform(sealed, CipherMode::kDecrypt), plain);

    for (const size_t position : {size_t{0}, size_t{44}, size_t{45}, size_t{48}}) {
        Bytes tampered = sealed;
        tampered[position] ^= 0x01;
        EXPECT_THROW(cipher.transform(tampered, CipherMode::kDecrypt), FileKeyStoreCheckSumError)
            << position;
    }
}

TEST(KeyStoreCipher, ShortDataIsRefusedInBothModes) {
    const KeyStoreCipher cipher = KeyStoreCipher::fromContentBlock(sequence(72));
    for (const auto mode : {CipherMode::kEncrypt, CipherMode::kDecrypt}) {
        EXPECT_THROW(cipher.transform({1, 2, 3}, mode), std::invalid_argument);
    }
    // Exactly a MAC: the empty text, checked against the MAC of nothing.
    EXPECT_TRUE(cipher.transform(cipher.mac({}), CipherMode::kDecrypt).empty());
}

TEST(KeyStoreCipher, WithoutMacKeyTheLengthStaysAndNothingIsChecked) {
    const KeyStoreCipher right = KeyStoreCipher::forKeyMaterial("k1", u"secret");
    const KeyStoreCipher wrong = KeyStoreCipher::forKeyMaterial("k1", u"secreT");
    const Bytes raw = sequence(32, 1);
    const Bytes sealed = right.transform(raw, CipherMode::kEncrypt);
    EXPECT_EQ(sealed.size(), raw.size());
    EXPECT_EQ(right.transform(sealed, CipherMode::kDecrypt), raw);
    const Bytes garbled = wrong.transform(sealed, CipherMode::kDecrypt);
    EXPECT_EQ(garbled.size(), raw.size());
    EXPECT_NE(garbled, raw);
}

TEST(KeyStoreCipher, KeyMaterialKeyDependsOnIdTextAndPassword) {
    const Bytes key = KeyStoreCipher::forKeyMaterial("k1", u"secret").key();
    EXPECT_EQ(key.size(), 32u);
    EXPECT_NE(KeyStoreCipher::forKeyMaterial("42", u"secret").key(), key);
    EXPECT_NE(KeyStoreCipher::forKeyMaterial("k1", u"").key(), key);
    // Non-ASCII id texts take part as UTF-16.
    EXPECT_NE(KeyStoreCipher::forKeyMaterial("\xD0\xBA\x31", u"secret").key(),
              KeyStoreCipher::forKeyMaterial("?1", u"secret").key());
}

TEST(ContainerPassword, IsASettingWithTheBuiltInDefault) {
    testsupport::TemporaryFolder config;
    testsupport::ScopedEnvironment home("XDG_CONFIG_HOME", config.path());
    EXPECT_EQ(containerPassword(), u"480275");
    platform::registry::writeString(kHostSettingsKey, "KeyStoreContainerPassword", "\xD0\xAF-7");
    EXPECT_EQ(containerPassword(), u"\u042F-7");
    platform::registry::writeString(kHostSettingsKey, "KeyStoreContainerPassword", "");
    EXPECT_EQ(containerPassword(), u"480275");
}

}  // namespace

}  // namespace key_store_cipher_test
