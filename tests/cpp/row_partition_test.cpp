/*
 * Checks how a node's rows are split by projection plus bias, and when the two sides are large
 * enough to keep. The second test fills the row lists by hand, so it depends on their sizes alone
 * and not on the split.
 */
#include "learner/row_partition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace pexil {
namespace {

TEST(PartitionRows, LowerOrEqualGoesLeftNanGoesRightOrderKept) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // bias -1.5: projections <= 1.5 go left.
    const RowPartition partition =
        partition_rows({9, 4, 7, 1, 3}, {2.0, 1.0, nan, 0.5, 1.5}, -1.5);
    EXPECT_EQ(partition.left_rows, (std::vector<int32_t>{4, 1, 3}));
    EXPECT_EQ(partition.right_rows, (std::vector<int32_t>{9, 7}));
    // Flags follow input positions, not row ids: row 9 comes first, so its 0 is at index 0.
    EXPECT_EQ(partition.goes_left, (std::vector<uint8_t>{0, 1, 0, 1, 1}));
    EXPECT_TRUE(partition_rows({1, 2}, {0.0, 1.0}, nan).left_rows.empty());
}

TEST(PartitionRows, LeafSizeCheckUsesTheRawValueAndRefusesEmptySides) {
    const int32_t max = std::numeric_limits<int32_t>::max();
    struct Case {
        size_t left, right;
        int32_t min_samples_leaf;
        bool expected;
    };
    // Both sides must reach the minimum and hold a row: {4, 0, -5} fails on its empty side, {1, 1,
    // -5} passes.
    const Case cases[] = {
        {2, 3, 2, true},  {1, 3, 2, false}, {3, 1, 2, false}, {1, 1, 1, true},
        {0, 4, 0, false}, {4, 0, -5, false}, {1, 1, -5, true}, {3, 3, max, false},
    };
    for (const Case& c : cases) {
        RowPartition partition;
        partition.left_rows.assign(c.left, 0);
        partition.right_rows.assign(c.right, 1);
        EXPECT_EQ(partition_respects_leaf_size(partition, c.min_samples_leaf), c.expected)
            << c.left << " " << c.right << " " << c.min_samples_leaf;
    }
}

}  // namespace
}  // namespace pexil
