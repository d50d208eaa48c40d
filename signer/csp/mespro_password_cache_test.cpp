#include "signer/csp/mespro_password_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "signer/records/provider_errors.h"
#include "signer/records/request_site.h"

namespace mespro_password_cache_test {

namespace {

class MesproPasswordCache : public ::testing::Test {
protected:
    void SetUp() override { PasswordManager::instance()->clear(); }
    void TearDown() override { PasswordManager::instance()->clear(); }
};

TEST(MesproNormalizePath, GivesSingleForwardSlashesWithoutATrailingOne) {
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {"C:\\keys//pse/", "C:/keys/pse"}, {"", ""},
        {"/tmp/pse", "/tmp/pse"},          {"rutoken:\\0001", "rutoken:/0001"},
        {"a\\\\\\b///c", "a/b/c"},         {"\xCF\xD1\xC5\\", "ПСЕ"},  // cp1251 in, UTF-8 out
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mespro::normalizePath(c.path), c.expected) << c.path;
    }
}

TEST_F(MesproPasswordCache, KeepsTheLastValueAndRaisesTheRequiredErrorsWhenAbsent) {
    auto& cache = *PasswordManager::instance();
    EXPECT_THROW(cache.get(PasswordType::Pin, "0000012345"), PinRequired);
    try {
        cache.get(PasswordType::KeyPassword, "C:/keys/pse");
        FAIL() << "no password was cached";
    } catch (const PasswordRequired& e) {
        EXPECT_EQ(e.alias(), "C:/keys/pse");
    }
    EXPECT_THROW(cache.get(PasswordType::PsePassword, "x"), PasswordRequired);

    cache.set(PasswordType::PsePassword, "x", "first");
    cache.set(PasswordType::PsePassword, "x", "second");
    EXPECT_EQ(cache.get(PasswordType::PsePassword, "x"), "second");
    // The same name under another type is another entry.
    EXPECT_THROW(cache.get(PasswordType::KeyPassword, "x"), PasswordRequired);

    cache.erase(PasswordType::PsePassword, "x");
    cache.erase(PasswordType::PsePassword, "x");  // absence is no error
    EXPECT_THROW(cache.get(PasswordType::PsePassword, "x"), PasswordRequired);

    cache.set(PasswordType::Pin, "a", "1");
    cache.set(PasswordType::KeyPassword, "b", "2");
    cache.clear();
    EXPECT_THROW(cache.get(PasswordType::Pin, "a"), PinRequired);
    EXPECT_THROW(cache.get(PasswordType::KeyPassword, "b"), PasswordRequired);

    for (const int type : {-1, 3}) {
        EXPECT_THROW(cache.set(static_cast<PasswordType>(type), "n", "p"), std::runtime_error);
        EXPECT_THROW(cache.get(static_cast<PasswordType>(type), "n"), std::runtime_error);
    }
}

TEST_F(MesproPasswordCache, MasksEveryByteAndUnmasksWithTheSameCall) {
    PasswordManager cache;
    const std::string password(70, 'p');
    const std::string masked = cache.xorMask(password);
    EXPECT_EQ(cache.xorMask(masked), password);
    // 32 mask bytes: byte 32 meets mask byte 0 again, and a different mask is
    // drawn for each cache.
    EXPECT_EQ(masked[32], masked[0]);
    EXPECT_EQ(masked.substr(0, 32), masked.substr(32, 32));
    EXPECT_NE(PasswordManager().xorMask(password), masked);
}

TEST_F(MesproPasswordCache, ServesOnlyTheSiteThatGaveTheSecret) {
    auto& cache = *PasswordManager::instance();
    {
        const RequestSiteScope site("https://bank.example");
        cache.set(PasswordType::Pin, "0000012345", "1234");
        EXPECT_EQ(cache.get(PasswordType::Pin, "0000012345"), "1234");
    }
    {
        const RequestSiteScope site("https://other.example");
        EXPECT_THROW(cache.get(PasswordType::Pin, "0000012345"), PinRequired);
    }
    EXPECT_THROW(cache.get(PasswordType::Pin, "0000012345"), PinRequired);
}

TEST_F(MesproPasswordCache, CopiesIntoTheLibraryBufferAndRefusesOneTooSmall) {
    PasswordManager::instance()->set(PasswordType::KeyPassword, "/pse", "secret");
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(mespro::copyCachedPassword(nullptr, 16, PasswordType::Pin, "nothing"), 0);
    EXPECT_EQ(mespro::copyCachedPassword(buffer, 6, PasswordType::KeyPassword, "/pse"), 6);
    EXPECT_EQ(std::string(buffer, 7), "secret#");  // no terminating zero added
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_THROW(mespro::copyCachedPassword(buffer, 5, PasswordType::KeyPassword, "/pse"),
                 std::length_error);
    EXPECT_EQ(std::string(buffer, 6), "######");  // nothing of the secret copied
}

TEST_F(MesproPasswordCache, KeysPasswordOfAFolderServesTheKeyFilesBelowIt) {
    char buffer[64];
    try {
        mespro::keysPassword(buffer, sizeof buffer, "C:\\keys\\pse\\00000001.key");
        FAIL() << "nothing was cached";
    } catch (const PasswordRequired& e) {
        EXPECT_EQ(e.alias(), "C:/keys/pse/00000001.key");
    }
    PasswordManager::instance()->set(PasswordType::KeyPassword, "C:/keys/pse", "folder");
    EXPECT_EQ(mespro::keysPassword(buffer, sizeof buffer, "C:\\keys\\pse\\00000001.key"), 6);
    EXPECT_EQ(std::string(buffer, 6), "folder");
    // A file's own entry comes before its folder's; absolute paths keep their
    // leading slash through the walk.
    PasswordManager::instance()->set(PasswordType::KeyPassword, "/home/u/pse", "abs");
    EXPECT_EQ(mespro::keysPassword(buffer, sizeof buffer, "/home/u/pse/00000001.key"), 3);
    PasswordManager::instance()->set(PasswordType::KeyPassword, "/home/u/pse/00000001.key", "own");
    EXPECT_EQ(mespro::keysPassword(buffer, sizeof buffer, "/home/u/pse/00000001.key"), 3);
    EXPECT_EQ(std::string(buffer, 3), "own");
}

}  // namespace

}  // namespace mespro_password_cache_test
