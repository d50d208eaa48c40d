#include "platform/dialog-channel/ending_notice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/testing/test_support.h"

namespace ending_notice_test {

namespace {

// The notice is the process's own: a program started from the host finds
// the entry in its environment but does not take it for itself.
TEST(EndingNotice, BelongsToTheProcessThatOpenedIt) {
    testsupport::ScopedEnvironment entry("QUOLT_ENDING_NOTICE", std::nullopt);
    EXPECT_EQ(dialogs::endingNotice(), -1);
    EXPECT_FALSE(dialogs::endingAnnounced());

    dialogs::openEndingNotice();
    const int notice = dialogs::endingNotice();
    ASSERT_GE(notice, 0);
    dialogs::openEndingNotice();
    EXPECT_EQ(dialogs::endingNotice(), notice);
    EXPECT_FALSE(dialogs::endingAnnounced());
    dialogs::announceEnding();
    dialogs::announceEnding();
    EXPECT_TRUE(dialogs::endingAnnounced());

    for (const std::string& other : {std::to_string(::getpid() + 1) + ":" + std::to_string(notice),
                                     std::to_string(::getpid()) + ":", std::string("x:3")}) {
        testsupport::ScopedEnvironment inherited("QUOLT_ENDING_NOTICE", other);
        EXPECT_EQ(dialogs::endingNotice(), -1) << other;
        EXPECT_FALSE(dialogs::endingAnnounced()) << other;
    }
}

}  // namespace

}  // namespace ending_notice_test
