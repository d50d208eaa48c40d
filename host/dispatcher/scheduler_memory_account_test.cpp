// The account of memory by a table: what fits beside the runs under way and
// what is held before requests run, with and without the room kept for the
// large request whose turn has come.

#include "host/dispatcher/scheduler_memory_account.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr size_t kMiB = size_t{1024} * 1024;

struct Case {
    std::string name;
    // What the runs under way hold, and what is held before a run.
    std::vector<size_t> running;
    size_t heldBefore = 0;
    // The request asking, and the one whose room is kept (if any).
    size_t asks = 0;
    std::optional<size_t> reserved;
    bool fits = false;
};

// Runs under way that hold these bytes.
std::vector<Hold> runsOf(MemoryAccount& memory, const std::vector<size_t>& bytes) {
    std::vector<Hold> holds;
    for (const size_t held : bytes) {
        holds.push_back(memory.take(HoldFor{holds.size() + 1, "a.ru", WorkKind::kCrypto, held}));
    }
    return holds;
}

TEST(MemoryAccount, FitsRequestsBesideWhatIsHeldByItsRules) {
    // Of 512 MiB: 64 for small requests (2 MiB at most each), 448 for the
    // large.
    const std::vector<size_t> smallShareFull(64, kMiB);
    const std::vector<Case> cases = {
        {"a small request fits in the small share", {300 * kMiB}, 0, kMiB, std::nullopt, true},
        {"the small share full, a small one waits", smallShareFull, 0, 1024, std::nullopt, false},
        {"one large request alone runs whatever it holds", {}, 0, 600 * kMiB, std::nullopt, true},
        {"a large one beyond the large share beside a run waits",
         {300 * kMiB},
         0,
         200 * kMiB,
         std::nullopt,
         false},
        {"what is held before running never keeps them all waiting",
         {},
         400 * kMiB,
         100 * kMiB,
         std::nullopt,
         true},
        {"beside a reserve that can start, another large one waits",
         {100 * kMiB},
         0,
         100 * kMiB,
         300 * kMiB,
         false},
        {"beside a reserve that fits with it, another large one runs",
         {100 * kMiB},
         0,
         48 * kMiB,
         300 * kMiB,
         true},
        {"while the reserve cannot start, one that fits till a run ends runs",
         {250 * kMiB, 100 * kMiB},
         0,
         40 * kMiB,
         150 * kMiB,
         true},
        {"while the reserve cannot start, one that would delay it waits",
         {250 * kMiB, 100 * kMiB},
         0,
         60 * kMiB,
         150 * kMiB,
         false},
        {"a small one fits whatever the reserve", {400 * kMiB}, 0, kMiB, 300 * kMiB, true},
        {"two mebibytes (a mebibyte's body read from its file, with its text) are small",
         {400 * kMiB},
         0,
         2 * kMiB,
         300 * kMiB,
         true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        MemoryAccount memory{SchedulerLimits{}};
        std::vector<Hold> holds;
        size_t held = 0;
        for (const size_t bytes : test.running) {
            holds.push_back(
                memory.take(HoldFor{holds.size() + 1, "a.ru", WorkKind::kCrypto, bytes}));
            held += bytes;
        }
        if (test.heldBefore != 0) {
            std::optional<Hold> before = memory.holdBefore(test.heldBefore, {});
            ASSERT_TRUE(before);
            holds.push_back(std::move(*before));
            held += test.heldBefore;
        }
        EXPECT_EQ(memory.held(), held);
        const WaitingJob asking{nullptr, "b.ru", WorkKind::kGeneral, 1, test.asks};
        const WaitingJob reserved{nullptr, "c.ru", WorkKind::kCrypto, 2, test.reserved.value_or(0)};
        MemoryAccount::Reserve reserve;
        if (test.reserved) {
            reserve.order.push_back({&reserved, 2, true});
        }
        EXPECT_EQ(memory.fitsBeside(asking, reserve), test.fits);
        holds.clear();
        EXPECT_EQ(memory.held(), 0u);
    }
}

// Beside runs of 250 and 100 MiB, the first in the order (110 MiB) and one
// ahead of the asker that waits for it (180 MiB) cannot start: the asker
// may take room neither can use, but only so much that once a run ends the
// one ahead fits beside it.
TEST(MemoryAccount, OneAheadThatWaitsForTheFirstFitsBesideTheAskerOnceARunEnds) {
    const std::vector<std::pair<size_t, bool>> cases = {{10 * kMiB, true}, {40 * kMiB, false}};
    for (const auto& [asks, fits] : cases) {
        SCOPED_TRACE(asks);
        MemoryAccount memory{SchedulerLimits{}};
        const std::vector<Hold> holds = runsOf(memory, {250 * kMiB, 100 * kMiB});
        const WaitingJob first{nullptr, "c.ru", WorkKind::kCrypto, 1, 110 * kMiB};
        const WaitingJob ahead{nullptr, "d.ru", WorkKind::kGeneral, 2, 180 * kMiB};
        const WaitingJob asking{nullptr, "b.ru", WorkKind::kFiles, 3, asks};
        const MemoryAccount::Reserve reserve{
            .order = {{&first, 1, true}, {&ahead, 2, true}, {&asking, 3, true}},
            .small = {},
            .behindLane = {}};
        EXPECT_EQ(memory.fitsBeside(asking, reserve), fits);
        // One ahead of 60 MiB that fits now but waits for a run place keeps
        // the room it has.
        const WaitingJob placeless{nullptr, "e.ru", WorkKind::kGeneral, 2, 60 * kMiB};
        const MemoryAccount::Reserve waitsForAPlace{
            .order = {{&first, 1, true}, {&placeless, 2, false}, {&asking, 3, true}},
            .small = {},
            .behindLane = {}};
        EXPECT_EQ(memory.fitsBeside(asking, waitsForAPlace), asks <= 38 * kMiB);
    }
}

// Beside runs of 250 and 100 MiB, the lane's next (110 MiB) cannot start;
// one of the lane's others asked before the asker keeps the room it has (it
// fits now) or the room it will have once a run ends; one asked after it
// keeps nothing from it.
TEST(MemoryAccount, TheLanesOthersKeepTheirRoomFromWhatWasAskedAfterThem) {
    struct LaneCase {
        std::string name;
        size_t other = 0;
        bool askedBefore = true;
        size_t asks = 0;
        bool fits = false;
    };
    const std::vector<LaneCase> cases = {
        {"one that fits now keeps its room", 80 * kMiB, true, 20 * kMiB, false},
        {"beside one that fits now, what leaves it its room runs", 80 * kMiB, true, 18 * kMiB,
         true},
        {"one that waits for memory keeps the room it has once a run ends", 190 * kMiB, true,
         20 * kMiB, false},
        {"beside one that waits for memory, what leaves it room once a run ends runs", 190 * kMiB,
         true, 8 * kMiB, true},
        {"one asked after the asker keeps nothing from it", 80 * kMiB, false, 20 * kMiB, true},
    };
    for (const LaneCase& test : cases) {
        SCOPED_TRACE(test.name);
        MemoryAccount memory{SchedulerLimits{}};
        const std::vector<Hold> holds = runsOf(memory, {250 * kMiB, 100 * kMiB});
        const WaitingJob next{nullptr, "c.ru", WorkKind::kCrypto, 1, 110 * kMiB};
        const WaitingJob other{nullptr, "d.ru", WorkKind::kCrypto, 2, test.other};
        const WaitingJob asking{nullptr, "b.ru", WorkKind::kGeneral, 3, test.asks};
        const MemoryAccount::Reserve reserve{
            .order = {{&next, 1, true}, {&asking, 3, true}},
            .small = {},
            .behindLane = {{&other, test.askedBefore ? 2u : 4u, false}}};
        EXPECT_EQ(memory.fitsBeside(asking, reserve), test.fits);
    }
}

TEST(MemoryAccount, TheFirstSmallRequestTheEighthCannotHoldKeepsItsRoom) {
    struct SmallCase {
        std::string name;
        // The small requests that may start, in their order: "asking",
        // and others of these sizes.
        std::vector<std::optional<size_t>> order;
        bool fits = false;
    };
    // Of the small requests' 64 MiB, 512 KiB are free.
    std::vector<size_t> running(63, kMiB);
    running.push_back(kMiB / 2);
    const std::vector<SmallCase> cases = {
        {"behind the first that waits for the eighth, a smaller one waits",
         {kMiB, std::nullopt},
         false},
        {"ahead of the first that waits, a smaller one runs", {std::nullopt, kMiB}, true},
        {"behind one that fits, a smaller one runs", {kMiB / 4, std::nullopt}, true},
        {"out of the order, behind the first that waits, one waits", {kMiB}, false},
        {"with none waiting, one that fits runs", {}, true},
    };
    for (const SmallCase& test : cases) {
        SCOPED_TRACE(test.name);
        MemoryAccount memory{SchedulerLimits{}};
        std::vector<Hold> holds;
        for (const size_t bytes : running) {
            holds.push_back(
                memory.take(HoldFor{holds.size() + 1, "a.ru", WorkKind::kCrypto, bytes}));
        }
        const WaitingJob asking{nullptr, "b.ru", WorkKind::kGeneral, 1, 4096};
        std::vector<WaitingJob> others;
        others.reserve(test.order.size());
        MemoryAccount::Reserve reserve;
        for (const std::optional<size_t>& bytes : test.order) {
            if (bytes) {
                others.push_back(WaitingJob{nullptr, "c.ru", WorkKind::kCrypto, 2, *bytes});
            }
            reserve.small.push_back(
                {bytes ? &others.back() : &asking, reserve.small.size() + 1, true});
        }
        EXPECT_EQ(memory.fitsBeside(asking, reserve), test.fits);
    }
}

TEST(MemoryAccount, HoldsBytesBeforeARunOnlyBesideTheReserve) {
    struct HoldCase {
        std::string name;
        size_t running = 0;
        std::optional<size_t> reserved;
        size_t asks = 0;
        bool held = false;
    };
    const std::vector<HoldCase> cases = {
        {"within the large share", 100 * kMiB, std::nullopt, 348 * kMiB, true},
        {"beyond the large share", 100 * kMiB, std::nullopt, 349 * kMiB, false},
        {"beside the reserve", 100 * kMiB, 300 * kMiB, 48 * kMiB, true},
        {"into the reserve's room", 100 * kMiB, 300 * kMiB, 49 * kMiB, false},
    };
    for (const HoldCase& test : cases) {
        SCOPED_TRACE(test.name);
        MemoryAccount memory{SchedulerLimits{}};
        Hold run = memory.take(HoldFor{1, "a.ru", WorkKind::kFiles, test.running});
        const WaitingJob reserved{nullptr, "c.ru", WorkKind::kCrypto, 2, test.reserved.value_or(0)};
        std::optional<Hold> before = memory.holdBefore(
            test.asks, test.reserved ? MemoryAccount::Reserve{.order = {{&reserved, 2, true}},
                                                              .small = {},
                                                              .behindLane = {}}
                                     : MemoryAccount::Reserve{});
        EXPECT_EQ(before.has_value(), test.held);
        EXPECT_EQ(memory.held(), test.running + (test.held ? test.asks : 0));
        before.reset();
        run.reset();
        EXPECT_EQ(memory.held(), 0u);
    }
}

}  // namespace
