#include "signer/ui/sealed_path.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "common/basic_exception.h"
#include "common/hex.h"
#include "common/settings/user_settings.h"
#include "signer/records/key_descriptions.h"
#include "tests/support/test_support.h"

namespace sealed_path_test {

namespace {

constexpr const char* kSite = "https://www.bank.test";

class SealedPath : public ::testing::Test {
protected:
    testsupport::ScopedHome home_;
};

void expectInvalidParam(const std::string& sealed) {
    try {
        decryptPath(sealed, kSite);
        ADD_FAILURE() << "opened: " << sealed.substr(0, 40);
    } catch (const BasicException& e) {
        EXPECT_EQ(e.code(), status::kInvalidParam);
    }
}

TEST_F(SealedPath, RoundTripsAnyPath) {
    for (const std::string& path :
         {std::string("/"), std::string("/home/user/keys.ks"),
          std::string("/home/пользователь/ключи.ks"), std::string("C:\\Keys\\store.ks"),
          std::string("\0\xFF\x01", 3), std::string(4095, 'p')}) {
        const std::string sealed = encryptPath(path, kSite);
        EXPECT_EQ(sealed.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        EXPECT_EQ(decryptPath(sealed, kSite), path);
    }
}

TEST_F(SealedPath, LengthLimitAndSize) {
    // Length prefix, nonce, path and tag, two digits a byte.
    EXPECT_EQ(encryptPath(std::string(4095, 'p'), kSite).size(), 2u * (2 + 8 + 4095 + 32));
    EXPECT_THROW(encryptPath(std::string(4096, 'p'), kSite), std::invalid_argument);
    EXPECT_EQ(encryptPath("", kSite), "");
}

TEST_F(SealedPath, EachSealIsFreshAndTheKeyIsKept) {
    const std::string first = encryptPath("/keys.ks", kSite);
    const std::string second = encryptPath("/keys.ks", kSite);
    EXPECT_NE(first, second);
    EXPECT_EQ(decryptPath(first, kSite), "/keys.ks");
    EXPECT_EQ(decryptPath(second, kSite), "/keys.ks");
}

// Keys made before are read without the lock that guards their making, so
// a home folder that can no longer take a lock file still seals and opens.
TEST_F(SealedPath, KeysMadeBeforeNeedNoLock) {
    const std::string first = encryptPath("/keys.ks", kSite);
    const std::filesystem::path lock = home_.home() + "/.quoltsigner.seal.lock";
    std::filesystem::remove(lock);
    std::filesystem::create_directory(lock);
    EXPECT_EQ(decryptPath(first, kSite), "/keys.ks");
    EXPECT_EQ(decryptPath(encryptPath("/other.ks", kSite), kSite), "/other.ks");
}

TEST_F(SealedPath, TamperedSealDoesNotOpen) {
    const std::string sealed = encryptPath("/home/user/keys.ks", kSite);
    // A changed digit in the length, the nonce, the enciphered path or the tag.
    for (size_t digit : {size_t{3}, size_t{6}, size_t{25}, sealed.size() - 1}) {
        std::string changed = sealed;
        changed[digit] = changed[digit] == '0' ? '1' : '0';
        expectInvalidParam(changed);
    }
    // Cut short, and a forged seal that keeps the framing but not the tag.
    expectInvalidParam(sealed.substr(0, sealed.size() - 2));
    Bytes bytes = utils::fromHex(sealed);
    bytes[12] ^= 0x20;  // flip a bit of the path, as counter mode would allow
    expectInvalidParam(utils::toHex(bytes));
}

TEST_F(SealedPath, MalformedTextsAreInvalidParam) {
    expectInvalidParam("");
    expectInvalidParam("00");
    expectInvalidParam("0000AABB");      // length 0
    expectInvalidParam("0100AABBCCDD");  // longer than what follows
    // The framing of a seal without nonce and tag.
    expectInvalidParam("0003414243");
    expectInvalidParam("XYZW");
    // A good seal spelt another way names no store: lower case, or trailing
    // digits after its body.
    const std::string sealed = encryptPath("/home/user/keys.ks", kSite);
    std::string lower = sealed;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    expectInvalidParam(lower);
    expectInvalidParam(sealed + "00");
    expectInvalidParam(sealed + "0");
}

TEST_F(SealedPath, SealOfAnotherInstallationDoesNotOpen) {
    const std::string sealed = encryptPath("/home/user/keys.ks", kSite);
    {
        testsupport::ScopedHome otherHome;
        expectInvalidParam(sealed);
    }
    EXPECT_EQ(decryptPath(sealed, kSite), "/home/user/keys.ks");
}

TEST_F(SealedPath, SealOpensOnlyForTheSiteItWasGivenTo) {
    const std::string sealed = encryptPath("/home/user/keys.ks", kSite);
    // The same site: another host under the registrable domain, another port.
    for (const char* same :
         {" HTTPS://WWW.Bank.Test ", "https://online.bank.test", "https://www.bank.test:8443"}) {
        EXPECT_EQ(decryptPath(sealed, same), "/home/user/keys.ks") << same;
    }
    for (const char* other : {"https://evil.test", "http://www.bank.test", "qs-control-panel",
                              "chrome-extension://abc", ""}) {
        SCOPED_TRACE(other);
        try {
            decryptPath(sealed, other);
            ADD_FAILURE() << "opened";
        } catch (const BasicException& e) {
            EXPECT_EQ(e.code(), status::kInvalidParam);
        }
    }
}

TEST_F(SealedPath, PagesCanNeitherWriteNorReadTheKey) {
    encryptPath("/keys.ks", kSite);  // makes the key
    EXPECT_TRUE(isLibraryKey(kPathSealKey));
    const nlohmann::json read =
        getUserProperties(nlohmann::json::array({std::string(kPathSealKey)}), false);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(read[0].is_null());
}

TEST_F(SealedPath, KeyStoreDescriptionsCarryAnOpenableSeal) {
    KeyStoreInfo info;
    info.type = keystore_kind::kKeyStoreFile;
    info.id = "/home/user/keys.ks";
    nlohmann::json described;
    keyStoreInfoToJson(described, info, audienceOf(kSite));
    EXPECT_EQ(decryptPath(described.at("encryptedPath").get<std::string>(), kSite), info.id);
    EXPECT_EQ(described.at("id"), described.at("encryptedPath"));
}

}  // namespace

}  // namespace sealed_path_test
