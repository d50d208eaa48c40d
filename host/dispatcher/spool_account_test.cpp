#include "host/dispatcher/spool_account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/message_catalog.h"

namespace spool_account_test {

constexpr uint64_t kMiB = uint64_t{1024} * 1024;

// A file system of capacity bytes whose free space the test sets as it
// writes.
struct Disk {
    std::atomic<uint64_t> free{0};
    SpoolAccount::FreeSpace freeSpace() {
        return [this] { return std::optional<uint64_t>(free.load()); };
    }
};

SpoolLimits limits(uint64_t total, uint64_t floor, uint64_t reserve) {
    SpoolLimits made;
    made.total = total;
    made.freeFloor = floor;
    made.smallReserve = reserve;
    return made;
}

TEST(SpoolAccount, LargeBodiesStopAtTheFloorAndTotalPlusTheReserveSmallOnesAtTheBounds) {
    // Free space 100 MiB, floor 40, reserve 10, total 80: a large body may
    // make free space no lower than 50 and the total no higher than 70.
    struct Case {
        const char* what;
        uint64_t alreadyCharged;
        uint64_t declared;
        SpoolRefusal expected;
    };
    const Case cases[] = {
        {"large, to the floor plus the reserve", 0, 50 * kMiB, SpoolRefusal::kNone},
        {"large, a byte past the floor plus the reserve", 0, 50 * kMiB + 1,
         SpoolRefusal::kFreeSpace},
        {"small, into the reserve", 49 * kMiB + kMiB / 2, kMiB, SpoolRefusal::kNone},
        {"small, a byte below the floor", 59 * kMiB + 1, kMiB, SpoolRefusal::kFreeSpace},
        {"a byte past 1 MiB is large, kept out of the reserve", 49 * kMiB, kMiB + 1,
         SpoolRefusal::kFreeSpace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // What is charged already was let in while the disk had room.
        Disk disk;
        disk.free = 1024 * kMiB;
        SpoolAccount account(limits(80 * kMiB, 40 * kMiB, 10 * kMiB), disk.freeSpace());
        if (c.alreadyCharged > 0) {
            ASSERT_EQ(account.open(c.alreadyCharged).refusal, SpoolRefusal::kNone);
        }
        disk.free = 100 * kMiB;
        const auto opened = account.open(c.declared);
        EXPECT_EQ(opened.refusal, c.expected);
        EXPECT_EQ(opened.body == 0, c.expected != SpoolRefusal::kNone);
        EXPECT_EQ(account.charged(),
                  c.alreadyCharged + (c.expected == SpoolRefusal::kNone ? c.declared : 0));
    }

    // On a disk with room, the total bounds the same way.
    Disk roomy;
    roomy.free = 1024 * kMiB;
    SpoolAccount account(limits(80 * kMiB, 40 * kMiB, 10 * kMiB), roomy.freeSpace());
    EXPECT_EQ(account.open(70 * kMiB).refusal, SpoolRefusal::kNone);
    EXPECT_EQ(account.open(2 * kMiB).refusal, SpoolRefusal::kTotal);
    EXPECT_EQ(account.open(kMiB).refusal, SpoolRefusal::kNone);
    EXPECT_EQ(account.open(9 * kMiB).refusal, SpoolRefusal::kTotal);
    for (int small = 0; small < 9; ++small) {
        EXPECT_EQ(account.open(kMiB).refusal, SpoolRefusal::kNone);
    }
    EXPECT_EQ(account.open(1).refusal, SpoolRefusal::kTotal);
}

TEST(SpoolAccount, DeclaredBytesCountAsWrittenUntilTheyComeAndGoBackWithTheBody) {
    Disk disk;
    disk.free = 100 * kMiB;
    SpoolAccount account(limits(1024 * kMiB, 40 * kMiB, 0), disk.freeSpace());
    const uint64_t first = account.open(30 * kMiB).body;
    ASSERT_NE(first, 0U);
    // Nothing is written yet, yet another 30 MiB would end below the floor.
    EXPECT_EQ(account.open(31 * kMiB).refusal, SpoolRefusal::kFreeSpace);

    // As the body comes it is written: the disk's free space falls by what
    // the account no longer counts ahead, and the room left stays the same.
    EXPECT_EQ(account.took(first, 20 * kMiB), SpoolRefusal::kNone);
    disk.free -= 20 * kMiB;
    EXPECT_EQ(account.open(31 * kMiB).refusal, SpoolRefusal::kFreeSpace);
    const uint64_t second = account.open(30 * kMiB).body;
    EXPECT_NE(second, 0U);

    // The bodies end, their files go: all is given back.
    account.close(first);
    account.close(second);
    disk.free += 20 * kMiB;
    EXPECT_EQ(account.charged(), 0U);
    EXPECT_NE(account.open(60 * kMiB).body, 0U);
    account.close(0);
}

TEST(SpoolAccount, AGrowingBodyIsChargedAsItComesAndRefusedOncePastWithWhatItHadKept) {
    Disk disk;
    disk.free = 1024 * kMiB;
    SpoolAccount account(limits(20 * kMiB, 0, 4 * kMiB), disk.freeSpace());
    const uint64_t chunked = account.open(std::nullopt).body;
    ASSERT_NE(chunked, 0U);
    EXPECT_EQ(account.charged(), 0U);
    // Small while it holds 1 MiB at most: then the reserve is its too.
    EXPECT_EQ(account.took(chunked, kMiB), SpoolRefusal::kNone);
    EXPECT_EQ(account.charged(), kMiB);
    // Grown large, it stops below the reserve.
    EXPECT_EQ(account.took(chunked, 15 * kMiB), SpoolRefusal::kNone);
    EXPECT_EQ(account.took(chunked, 1), SpoolRefusal::kTotal);
    EXPECT_EQ(account.charged(), 16 * kMiB);
    // A small body still gets in.
    EXPECT_NE(account.open(kMiB).body, 0U);
    account.close(chunked);
    EXPECT_EQ(account.charged(), kMiB);
}

TEST(SpoolAccount, SpooledBytesThrowTheRefusalWithItsTextAndStatusAndGiveBackAtTheirEnd) {
    Disk disk;
    disk.free = 100 * kMiB;
    SpoolAccount account(limits(50 * kMiB, 40 * kMiB, 0), disk.freeSpace());
    {
        SpooledBytes file(account);
        file.charge(30 * kMiB);
        EXPECT_EQ(file.charged(), 30 * kMiB);
        EXPECT_EQ(account.charged(), 30 * kMiB);
        try {
            file.charge(30 * kMiB);
            FAIL() << "charged past the total";
        } catch (const SpoolRefused& refused) {
            EXPECT_EQ(refused.why(), SpoolRefusal::kTotal);
            EXPECT_EQ(refused.httpStatus(), 503);
            EXPECT_STREQ(refused.what(), libraryMessages.text("QS-006022"));
        }
        disk.free = 50 * kMiB;
        try {
            file.charge(10 * kMiB + 1);
            FAIL() << "charged below the floor";
        } catch (const SpoolRefused& refused) {
            EXPECT_EQ(refused.why(), SpoolRefusal::kFreeSpace);
            EXPECT_EQ(refused.httpStatus(), 507);
            EXPECT_STREQ(refused.what(), libraryMessages.text("QS-006023"));
        }
        EXPECT_EQ(file.charged(), 30 * kMiB);
    }
    EXPECT_EQ(account.charged(), 0U);
}

TEST(SpoolAccount, ChargesFromManyThreadsNeverPassTheTotalAndAllComeBack) {
    SpoolAccount account(limits(64 * kMiB, 0, 0), nullptr);
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 8; ++writer) {
        writers.emplace_back([&account] {
            for (int round = 0; round < 200; ++round) {
                SpooledBytes file(account);
                for (int piece = 0; piece < 4; ++piece) {
                    try {
                        file.charge(3 * kMiB);
                    } catch (const SpoolRefused& refused) {
                        EXPECT_EQ(refused.why(), SpoolRefusal::kTotal);
                    }
                    EXPECT_LE(account.charged(), 64 * kMiB);
                }
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(account.charged(), 0U);
}

}  // namespace spool_account_test
