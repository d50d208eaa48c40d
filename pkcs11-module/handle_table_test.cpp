#include "pkcs11-module/handle_table.h"

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <vector>

namespace kamvo {
namespace {

class HandleTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(handleTableCreate(&table_, kSmallTableBuckets), CKR_OK); }
    void TearDown() override {
        if (table_ != nullptr) {
            handleTableDestroy(&table_);
        }
    }

    std::vector<uint32_t> walk() {
        std::vector<uint32_t> keys;
        HandleTableIterator* it = nullptr;
        EXPECT_EQ(handleTableIterBegin(table_, &it), CKR_OK);
        while (handleTableIterValid(it)) {
            uint32_t key = 0;
            handleTableIterGet(it, &key, nullptr);
            keys.push_back(key);
            handleTableIterNext(it);
        }
        handleTableIterFree(it);
        return keys;
    }

    HandleTable* table_ = nullptr;
    int a_ = 1;
    int b_ = 2;
};

TEST_F(HandleTableTest, KeepsOneEntryPerKeyAndAnswersForAbsentKeys) {
    EXPECT_EQ(handleTableInsert(table_, 7, &a_), CKR_OK);
    EXPECT_EQ(handleTableInsert(table_, 7, &b_), CKR_OK);
    EXPECT_EQ(table_->entryCount, 1u);
    void* value = nullptr;
    EXPECT_EQ(handleTableFind(table_, 7, &value), CKR_OK);
    EXPECT_EQ(value, &b_);
    EXPECT_EQ(handleTableContains(table_, 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(handleTableRemove(table_, 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(handleTableRemove(table_, 7), CKR_OK);
    EXPECT_EQ(table_->entryCount, 0u);
    EXPECT_EQ(handleTableFind(nullptr, 7, &value), CKR_GENERAL_ERROR);
    EXPECT_EQ(handleTableCreate(&table_, kSmallTableBuckets), CKR_GENERAL_ERROR);
}

TEST_F(HandleTableTest, WalksBucketsInOrderAndChainsInInsertionOrder) {
    for (const uint32_t key : {23u, 3u, 1u, 43u}) {
        handleTableInsert(table_, key, &a_);
    }
    EXPECT_EQ(walk(), (std::vector<uint32_t>{1, 23, 3, 43}));
}

TEST_F(HandleTableTest, IterationOverEmptyOrMissingTables) {
    HandleTableIterator* it = nullptr;
    EXPECT_EQ(handleTableIterBegin(table_, &it), CKR_OK);
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(handleTableIterBegin(nullptr, &it), CKR_GENERAL_ERROR);
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(handleTableIterNext(nullptr), CKR_GENERAL_ERROR);
}

TEST_F(HandleTableTest, RemovingEveryEntryThroughTheIteratorEmptiesTheTable) {
    for (uint32_t key = 0; key < 50; ++key) {
        handleTableInsert(table_, key * 7, &a_);
    }
    HandleTableIterator* it = nullptr;
    ASSERT_EQ(handleTableIterBegin(table_, &it), CKR_OK);
    while (handleTableIterValid(it)) {
        ASSERT_EQ(handleTableIterRemove(it), CKR_OK);
    }
    EXPECT_FALSE(handleTableIterValid(it));
    handleTableIterFree(it);
    EXPECT_EQ(table_->entryCount, 0u);
    EXPECT_TRUE(walk().empty());
}

TEST(ObjectHandleCounter, WrapsAtThirtyBits) {
    setObjectHandleCounter(0x3FFFFFFE);
    EXPECT_EQ(nextObjectHandle(), 0x3FFFFFFFu);
    EXPECT_EQ(nextObjectHandle(), 0u);
    EXPECT_EQ(nextObjectHandle(), 1u);
}

}  // namespace
}  // namespace kamvo
