// The account of the bytes waiting at windows by a table: what a server and
// all servers may keep, the request that always finds its place, and every
// way back of what a request kept.

#include "host/dispatcher/scheduler_window_bytes_account.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

constexpr size_t kMiB = size_t{1024} * 1024;

HoldFor windowRequest(const std::string& server, size_t atWindow) {
    HoldFor holder{0, server, WorkKind::kWindows};
    holder.atWindow = atWindow;
    return holder;
}

TEST(WindowBytesAccount, FitsBodiesBesideWhatWaitsAtWindowsByItsRules) {
    struct Case {
        std::string name;
        // What each server keeps at windows already.
        std::vector<std::pair<std::string, size_t>> kept;
        std::string asker;
        size_t asks = 0;
        bool fits = false;
    };
    // Of 1 GiB: a quarter, 256 MiB, per server.
    const std::vector<Case> cases = {
        {"nothing kept: even a body beyond the bound", {}, "bank.ru", 1500 * kMiB, true},
        {"a server's first within what all keep",
         {{"a.ru", 500 * kMiB}},
         "bank.ru",
         500 * kMiB,
         true},
        {"a server's first beyond what all may keep",
         {{"a.ru", 500 * kMiB}},
         "bank.ru",
         600 * kMiB,
         false},
        {"a server's next within its quarter",
         {{"bank.ru", 200 * kMiB}},
         "bank.ru",
         56 * kMiB,
         true},
        {"a server's next beyond its quarter",
         {{"bank.ru", 200 * kMiB}},
         "bank.ru",
         57 * kMiB,
         false},
        {"a server's first when the others keep all",
         {{"a.ru", 256 * kMiB}, {"b.ru", 256 * kMiB}, {"c.ru", 256 * kMiB}, {"d.ru", 256 * kMiB}},
         "bank.ru",
         1,
         false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        WindowBytesAccount windows{SchedulerLimits{}};
        std::vector<Hold> runs;
        size_t kept = 0;
        for (const auto& [server, bytes] : test.kept) {
            // Each kept as a request that waited and was admitted.
            const auto* request = reinterpret_cast<const ScheduledRequest*>(runs.size() + 1);
            windows.wait(request, windowRequest(server, bytes));
            runs.push_back(windows.admit(request));
            kept += bytes;
        }
        EXPECT_EQ(windows.held(), kept);
        EXPECT_EQ(windows.fits(test.asker, test.asks), test.fits);
        runs.clear();
        EXPECT_EQ(windows.held(), 0u);
        EXPECT_TRUE(windows.fits(test.asker, test.asks));
    }
}

TEST(WindowBytesAccount, WhatARequestKeptIsGivenBackHoweverItGoes) {
    enum class Way { kLeaves, kRunEnds, kPutBackThenLeaves, kWindowsOwnPartGoes };
    const struct {
        std::string name;
        Way way;
    } cases[] = {
        {"withdrawn, pushed out or refused at a stop while it waits", Way::kLeaves},
        {"its window ended", Way::kRunEnds},
        {"admitted, put back for want of a thread, then withdrawn", Way::kPutBackThenLeaves},
        {"its client left while its window stood", Way::kWindowsOwnPartGoes},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        WindowBytesAccount windows{SchedulerLimits{}};
        const auto* request = reinterpret_cast<const ScheduledRequest*>(1);
        windows.wait(request, windowRequest("bank.ru", 16 * kMiB));
        EXPECT_EQ(windows.heldBy("bank.ru"), 16 * kMiB);
        switch (test.way) {
            case Way::kLeaves:
                windows.leave(request);
                break;
            case Way::kRunEnds:
                windows.admit(request).reset();
                break;
            case Way::kPutBackThenLeaves: {
                Hold run = windows.admit(request);
                windows.waitAgain(request, run.split(HoldPart::kWindowBytes));
                run.reset();
                EXPECT_EQ(windows.heldBy("bank.ru"), 16 * kMiB);
                windows.leave(request);
                break;
            }
            case Way::kWindowsOwnPartGoes: {
                Hold run = windows.admit(request);
                run.split(HoldPart::kWindowBytes).reset();
                EXPECT_EQ(windows.held(), 0u);
                break;
            }
        }
        EXPECT_EQ(windows.held(), 0u);
        EXPECT_EQ(windows.heldBy("bank.ru"), 0u);
        // Nothing is given back twice.
        windows.leave(request);
        EXPECT_EQ(windows.held(), 0u);
    }
}

}  // namespace
