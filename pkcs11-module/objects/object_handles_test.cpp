/*
 * Pins down how the table from object handle to object and the handle counter behave. Each fixture
 * test starts with an empty table of its own, fills it through add(), which checks the returned
 * status, and then looks at lookups, removal or iteration order. The counter is tested alone,
 * close to its wrap point.
 */
#include "pkcs11-module/objects/object_handles.h"

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <vector>

#include "pkcs11-module/objects/objects.h"

namespace kamvo {
namespace {

class HandleTableTest : public ::testing::Test {
protected:
    Object* add(CK_OBJECT_HANDLE handle, Status expected = kStatusOk) {
        ObjectPtr object = Object::create();
        // Taken before the move, so that a test can compare this address with what find() returns.
        Object* added = object.get();
        EXPECT_EQ(table_.add(handle, std::move(object)), expected);
        return added;
    }

    ObjectHandles table_;
};

TEST_F(HandleTableTest, KeepsOneEntryPerKeyAndAnswersForAbsentKeys) {
    Object* first = add(7);
    add(7, kCkr<CKR_OBJECT_HANDLE_INVALID>);
    EXPECT_EQ(table_.size(), 1u);
    EXPECT_EQ(table_.find(7), first);
    // Handles compare as the 32-bit keys the module has always used.
    EXPECT_EQ(table_.find(0x100000007ULL), first);
    EXPECT_FALSE(table_.contains(8));
    EXPECT_EQ(table_.find(8), nullptr);
    EXPECT_FALSE(table_.remove(8));
    EXPECT_TRUE(table_.remove(7));
    EXPECT_EQ(table_.size(), 0u);
    EXPECT_FALSE(table_.remove(7));
}

TEST_F(HandleTableTest, WalksBucketsInOrderAndChainsInInsertionOrder) {
    for (const CK_OBJECT_HANDLE handle : {23u, 3u, 1u, 43u}) {
        add(handle);
    }
    // 23, 3 and 43 are expected together in insertion order, behind the 1 that was added after two
    // of them.
    EXPECT_EQ(table_.handles(), (std::vector<CK_OBJECT_HANDLE>{1, 23, 3, 43}));
}

TEST_F(HandleTableTest, IterationOverEmptyOrMissingTables) {
    EXPECT_TRUE(table_.handles().empty());
    add(5);
    table_.clear();
    EXPECT_TRUE(table_.handles().empty());
}

TEST_F(HandleTableTest, RemovingEveryEntryThroughTheIteratorEmptiesTheTable) {
    for (CK_OBJECT_HANDLE handle = 0; handle < 50; ++handle) {
        add(handle * 7);
    }
    for (const CK_OBJECT_HANDLE handle : table_.handles()) {
        ASSERT_TRUE(table_.remove(handle));
    }
    EXPECT_EQ(table_.size(), 0u);
    EXPECT_TRUE(table_.handles().empty());
}

TEST(ObjectHandleCounter, WrapsAtThirtyBits) {
    // The constructor takes the last handle issued, so the first next() gives one more.
    ObjectHandleCounter counter(0x3FFFFFFE);
    EXPECT_EQ(counter.next(), 0x3FFFFFFFu);
    EXPECT_EQ(counter.next(), 0u);
    EXPECT_EQ(counter.next(), 1u);
}

}  // namespace
}  // namespace kamvo
