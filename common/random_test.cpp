#include "common/random.h"

#include <gtest/gtest.h>

#include "common/message_catalog.h"

namespace random_test {

namespace {

TEST(RandomTest, GivesTheBytesAskedFor) {
    EXPECT_TRUE(qs::getRandom(0).empty());
    const Bytes first = qs::getRandom(32);
    const Bytes second = qs::getRandom(32);
    EXPECT_EQ(first.size(), 32U);
    EXPECT_NE(first, second);
    // More than one getrandom call may answer at once.
    const Bytes large = qs::getRandom(1 << 20);
    EXPECT_EQ(large.size(), 1U << 20);
    EXPECT_NE(std::count(large.begin(), large.end(), 0), static_cast<long>(large.size()));
}

TEST(RandomTest, ErrorTextFollowsTheLanguage) {
    const qs::GetRandomError error;
    EXPECT_STREQ(error.what(), "Ошибка получения случайных данных");
    baseMessages.setLanguage(kLanguageEnglish);
    EXPECT_STREQ(error.what(), "Error getting random data");
    baseMessages.setLanguage(kLanguageRussian);
}

}  // namespace

}  // namespace random_test
