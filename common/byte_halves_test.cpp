#include "common/byte_halves.h"

#include <gtest/gtest.h>

namespace byte_halves_test {

namespace {

TEST(ByteHalvesTest, ReversingEachHalfIsItsOwnInverse) {
    struct Case {
        Bytes value;
        Bytes reversed;
    };
    const Case cases[] = {
        {{}, {}},
        {{1}, {1}},
        {{1, 2, 3, 4}, {2, 1, 4, 3}},
        {{1, 2, 3, 4, 5}, {2, 1, 5, 4, 3}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utils::reverseHalves(c.value), c.reversed);
        EXPECT_EQ(utils::reverseHalves(c.reversed), c.value);
    }
}

TEST(ByteHalvesTest, SwappingKeepsEachHalfInItsByteOrder) {
    EXPECT_EQ(utils::swapHalves({}), Bytes{});
    EXPECT_EQ(utils::swapHalves({1, 2, 3, 4}), (Bytes{3, 4, 1, 2}));
    // The shorter half comes first, so it goes to the end.
    EXPECT_EQ(utils::swapHalves({1, 2, 3, 4, 5}), (Bytes{3, 4, 5, 1, 2}));
}

}  // namespace

}  // namespace byte_halves_test
