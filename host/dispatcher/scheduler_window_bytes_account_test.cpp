// The account of the bytes at windows by a table: the choosers' reserve that
// saves never take, what saves share and what one server of them may take,
// and every way back of what a request kept.

#include "host/dispatcher/scheduler_window_bytes_account.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

HoldFor windowRequest(const std::string& server, size_t atWindow) {
    HoldFor holder{0, server, WorkKind::kWindows};
    holder.atWindow = atWindow;
    return holder;
}

TEST(WindowBytesAccount, ChoosersHaveTheirReserveAndSavesShareTheRest) {
    struct Case {
        std::string name;
        // What each window let in keeps.
        std::vector<std::pair<std::string, size_t>> kept;
        size_t asks = 0;
        // The bytes of saves ahead of it that wait for theirs.
        size_t savesAhead = 0;
        bool fits = false;
    };
    // Of 1,280 MiB: the reserve is 16 choosers' 64 KiB, saves share 1,279 MiB.
    const std::vector<Case> cases = {
        {"nothing kept: a save at the body limit", {}, 520 * kMiB, 0, true},
        {"nothing kept: a save of all that saves share", {}, 1279 * kMiB, 0, true},
        {"two saves at the body limit: a chooser of 100 bytes",
         {{"a.ru", 520 * kMiB}, {"b.ru", 520 * kMiB}},
         100,
         0,
         true},
        {"two saves at the body limit: a save of 300 KiB",
         {{"a.ru", 520 * kMiB}, {"b.ru", 520 * kMiB}},
         300 * kKiB,
         0,
         true},
        {"two saves at the body limit: a third",
         {{"a.ru", 520 * kMiB}, {"b.ru", 520 * kMiB}},
         520 * kMiB,
         0,
         false},
        {"saves hold all they share: the largest chooser",
         {{"a.ru", 520 * kMiB}, {"b.ru", 520 * kMiB}, {"c.ru", 239 * kMiB}},
         64 * kKiB,
         0,
         true},
        {"saves hold all they share: the smallest save",
         {{"a.ru", 520 * kMiB}, {"b.ru", 520 * kMiB}, {"c.ru", 239 * kMiB}},
         64 * kKiB + 1,
         0,
         false},
        {"a save that fits but for the room of a save ahead of it",
         {{"a.ru", 520 * kMiB}},
         300 * kMiB,
         520 * kMiB,
         false},
        {"a save beside the room of a save ahead of it",
         {{"a.ru", 520 * kMiB}},
         200 * kMiB,
         520 * kMiB,
         true},
        {"a chooser whatever saves wait for",
         {{"a.ru", 1279 * kMiB}},
         64 * kKiB,
         1279 * kMiB,
         true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        WindowBytesAccount windows{SchedulerLimits{}};
        std::vector<Hold> runs;
        size_t kept = 0;
        for (const auto& [server, bytes] : test.kept) {
            runs.push_back(windows.take(windowRequest(server, bytes)));
            kept += bytes;
        }
        EXPECT_EQ(windows.held(), kept);
        EXPECT_EQ(windows.fits(test.asks, test.savesAhead), test.fits);
        runs.clear();
        EXPECT_EQ(windows.held(), 0u);
        EXPECT_TRUE(windows.fits(test.asks, 0));
    }
}

TEST(WindowBytesAccount, WhatNeverFitsAndWhatPassesAServersHalfAreToldApart) {
    WindowBytesAccount windows{SchedulerLimits{}};
    EXPECT_EQ(windows.reserve(), 1 * kMiB);
    EXPECT_EQ(windows.savesShare(), 1279 * kMiB);
    EXPECT_TRUE(windows.mayEverFit(1279 * kMiB));
    EXPECT_FALSE(windows.mayEverFit(1279 * kMiB + 1));
    // Half of 1,279 MiB is 639.5 MiB.
    EXPECT_FALSE(windows.beyondHalf("bank.ru", 639 * kMiB));
    EXPECT_TRUE(windows.beyondHalf("bank.ru", 640 * kMiB));
    const Hold kept = windows.take(windowRequest("bank.ru", 400 * kMiB));
    EXPECT_TRUE(windows.beyondHalf("bank.ru", 240 * kMiB));
    EXPECT_FALSE(windows.beyondHalf("shop.ru", 240 * kMiB));
    EXPECT_FALSE(windows.beyondHalf("bank.ru", 64 * kKiB));

    // A bound below the reserve leaves saves nothing: only choosers fit.
    SchedulerLimits small;
    small.windowBytes = 512 * kKiB;
    WindowBytesAccount choosersOnly{small};
    EXPECT_EQ(choosersOnly.savesShare(), 0u);
    EXPECT_TRUE(choosersOnly.mayEverFit(64 * kKiB));
    EXPECT_FALSE(choosersOnly.mayEverFit(64 * kKiB + 1));
}

TEST(WindowBytesAccount, WhatARequestKeptIsGivenBackOnceHoweverItGoes) {
    for (const bool ownPartFirst : {false, true}) {
        SCOPED_TRACE(ownPartFirst ? "its client left while its window stood" : "its run ended");
        WindowBytesAccount windows{SchedulerLimits{}};
        Hold run = windows.take(windowRequest("bank.ru", 16 * kMiB));
        const Hold chooser = windows.take(windowRequest("bank.ru", 100));
        EXPECT_EQ(windows.heldBy("bank.ru"), 16 * kMiB + 100);
        if (ownPartFirst) {
            run.split(HoldPart::kWindowBytes).reset();
            EXPECT_EQ(windows.held(), 100u);
        }
        run.reset();
        EXPECT_EQ(windows.held(), 100u);
        EXPECT_EQ(windows.heldBy("bank.ru"), 100u);
        // What saves share is whole again.
        EXPECT_TRUE(windows.fits(1279 * kMiB, 0));
    }
    // A request with no body keeps nothing.
    WindowBytesAccount windows{SchedulerLimits{}};
    EXPECT_FALSE(windows.take(windowRequest("bank.ru", 0)));
}

}  // namespace
