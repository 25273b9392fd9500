#include "learner/sorted_columns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "common/worker_pool.h"
#include "kernels/sefr_kernels.h"

namespace pexil {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Comparing bit patterns separates -0.0 from 0.0, which == treats as equal.
std::vector<uint64_t> bits_of(const std::vector<double>& values) {
    std::vector<uint64_t> bits;
    for (double value : values) bits.push_back(std::bit_cast<uint64_t>(value));
    return bits;
}

// Columns of few levels, both zeros, infinities, NaN-only and constant
// columns, so that the bounds fall on ties and zero runs.
std::vector<double> awkward_matrix(int32_t n, int32_t d, std::mt19937& engine) {
    std::vector<double> x(static_cast<size_t>(n) * d);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < d; ++j) {
            // Draws 4 to 7 become -1.0, 0.0, 1.0 and 2.0, so with the special values a column has
            // only a handful of levels and long runs of ties.
            const int drawn = static_cast<int>(engine() % 8);
            double value = drawn == 0 ? kNaN : drawn == 1 ? -0.0 : drawn == 2 ? 0.0
                         : drawn == 3 ? (engine() % 2 ? kInf : -kInf) : static_cast<double>(drawn) - 5.0;
            // Columns 0 to 3 replace the drawn value; a matrix needs more than four columns to
            // contain the mixed ones as well.
            if (j == 0) value = kNaN;                                    // no key but NaN
            if (j == 1) value = 2.5;                                     // constant
            if (j == 2) value = drawn < 4 ? (drawn % 2 ? 0.0 : -0.0) : 1.0;  // zero minimum
            if (j == 3) value = drawn < 4 ? (drawn % 2 ? 0.0 : -0.0) : -1.0; // zero maximum
            x[static_cast<size_t>(i) * d + j] = value;
        }
    }
    return x;
}

// Columns sorted on threads, a column at a time on every thread, hold the
// entries and NaN starts one thread finds: on awkward columns (NaN-only,
// constant, both zeros, infinities) and a column of many distinct values.
TEST(SortedColumns, ThreadsSortEveryColumnAsOneThread) {
    std::mt19937 engine(11);
    const int32_t n = 70000, d = 6;
    std::vector<double> x = awkward_matrix(n, d, engine);
    std::normal_distribution<double> normal;
    for (int32_t i = 0; i < n; ++i) {
        x[static_cast<size_t>(i) * d + 5] = engine() % 50 == 0 ? kNaN : normal(engine);
    }
    const SortedColumns expected(x.data(), n, d);
    for (int32_t threads : {2, 3, 7, 16}) {
        WorkerPool pool(threads);
        const SortedColumns sorted(x.data(), n, d, Parallelism{&pool});
        for (int32_t f = 0; f < d; ++f) {
            EXPECT_EQ(sorted.first_nan(f), expected.first_nan(f)) << threads << " threads, feature " << f;
            EXPECT_TRUE(std::equal(sorted.packed_column(f), sorted.packed_column(f) + n, expected.packed_column(f)))
                << threads << " threads, feature " << f;
        }
    }
}

TEST(ColumnRanges, EqualTheRangePassDownToTheSignOfZeroBounds) {
    std::mt19937 engine(11);
    const int32_t n = 400;
    const int32_t d = 7;
    const std::vector<double> x = awkward_matrix(n, d, engine);
    const SortedColumns columns(x.data(), n, d);
    NodeMembership membership(n);
    std::vector<int32_t> shuffled(n);
    std::iota(shuffled.begin(), shuffled.end(), 0);
    int compared = 0;
    int mapped_compared = 0;
    for (int trial = 0; trial < 40; ++trial) {
        std::shuffle(shuffled.begin(), shuffled.end(), engine);
        std::vector<int32_t> rows(shuffled.begin(), shuffled.begin() + 1 + engine() % n);
        if (trial % 2 == 0) std::sort(rows.begin(), rows.end());
        const NodeView node{x.data(), d, rows.data(), static_cast<int32_t>(rows.size()), nullptr};
        std::vector<double> low(d, kInf), high(d, -kInf);
        sefr_kernels(VectorWidth::scalar).ranges(NodeRows{x.data(), d, rows.data(), node.n_rows}, low.data(), high.data());
        std::vector<double> column_low(d), column_high(d);
        const EnteredNode entered(&membership, node);
        if (column_ranges(columns, membership, node, column_low.data(), column_high.data())) {
            EXPECT_EQ(bits_of(column_low), bits_of(low)) << "trial " << trial;
            EXPECT_EQ(bits_of(column_high), bits_of(high)) << "trial " << trial;
            ++compared;
        }
        // Ascending rows marked in a level map among other nodes' rows and
        // rows of none (the map holds zero runs whose first zero in node
        // order is the smallest row).
        if (trial % 2 == 0) {
            std::mt19937 map_engine(static_cast<uint32_t>(trial));
            std::vector<uint8_t> slot_of_row(static_cast<size_t>(n));
            for (uint8_t& slot : slot_of_row) slot = map_engine() % 4 == 0 ? LevelSlots::kNoSlot : map_engine() % 2;
            for (int32_t row : rows) slot_of_row[static_cast<size_t>(row)] = 2;
            std::vector<double> mapped_low(d), mapped_high(d);
            if (column_ranges(columns, LevelSlots{slot_of_row.data()}, 2, node, mapped_low.data(), mapped_high.data())) {
                EXPECT_EQ(bits_of(mapped_low), bits_of(low)) << "trial " << trial;
                EXPECT_EQ(bits_of(mapped_high), bits_of(high)) << "trial " << trial;
                ++mapped_compared;
            }
        }
    }
    EXPECT_GT(compared, 25);
    EXPECT_GT(mapped_compared, 10);
}

TEST(ColumnRanges, GiveUpWhenTheWalkOutgrowsTheNode) {
    // One row at the far end of every column: the walk from the front would
    // pass every other row.
    std::vector<double> x(100);
    std::iota(x.begin(), x.end(), 0.0);
    const SortedColumns columns(x.data(), 100, 1);
    NodeMembership membership(100);
    // The node's minimum is 98.0, so a walk from the smallest key meets 98 foreign rows before it
    // finds one of the node's two.
    const std::vector<int32_t> rows{99, 98};
    const NodeView node{x.data(), 1, rows.data(), 2, nullptr};
    const EnteredNode entered(&membership, node);
    double low = 0.0, high = 0.0;
    EXPECT_FALSE(column_ranges(columns, membership, node, &low, &high));
}

TEST(NodeMembership, RefusesRowsOutsideTheMatrixAndLeavesNoTrace) {
    NodeMembership membership(5);
    // Both lists hold valid rows ahead of the bad one: 3 and 1 before 7, then 2 and 4 before -1. A
    // failed enter must therefore not leave those earlier rows marked.
    for (const std::vector<int32_t>& rows : {std::vector<int32_t>{3, 1, 7}, std::vector<int32_t>{2, 4, -1, 0}}) {
        const NodeView node{nullptr, 0, rows.data(), static_cast<int32_t>(rows.size()), nullptr};
        EXPECT_THROW(membership.enter(node), std::out_of_range);
        for (int32_t row = 0; row < 5; ++row) EXPECT_EQ(membership.position_of(row), -1) << row;
    }
}

// On threads, a large node's rows are marked and cleared as on one, and a
// bad row anywhere, in any thread's run, still leaves no trace.
TEST(NodeMembership, ThreadsMarkAndClearAsOneThreadAndRefuseAsOne) {
    const int32_t n = 100000;
    WorkerPool pool(3);
    std::vector<int32_t> rows(n);
    std::iota(rows.begin(), rows.end(), 0);
    std::reverse(rows.begin(), rows.end());
    NodeMembership membership(n);
    NodeView node{nullptr, 0, rows.data(), n, nullptr};
    node.parallelism = Parallelism{&pool};
    membership.enter(node);
    for (int32_t k = 0; k < n; k += 997) EXPECT_EQ(membership.position_of(rows[k]), k);
    membership.leave(node);
    for (int32_t row = 0; row < n; row += 991) EXPECT_EQ(membership.position_of(row), -1);
    for (int32_t bad_at : {0, n / 2, n - 1}) {
        std::vector<int32_t> bad = rows;
        bad[static_cast<size_t>(bad_at)] = n + 3;
        NodeView bad_node = node;
        bad_node.rows = bad.data();
        EXPECT_THROW(membership.enter(bad_node), std::out_of_range);
        for (int32_t row = 0; row < n; row += 991) EXPECT_EQ(membership.position_of(row), -1) << bad_at;
    }
}

}  // namespace
}  // namespace pexil
