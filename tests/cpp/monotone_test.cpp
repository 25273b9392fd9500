#include "learner/monotone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "learner/axis_split.h"
#include "learner/grow_tree.h"
#include "learner/sefr_split.h"
#include "node_fixture.h"
#include "tree_builders.h"

namespace pexil {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(MonotoneBounds, ConstrainedSplitsBoundTheirChildrenAtTheMidpoint) {
    struct Case {
        LeafBounds parent;
        int8_t direction;
        double left_value, right_value;
        LeafBounds left, right;
    };
    const Case cases[] = {
        {{}, 1, -1.0, 3.0, {-kInf, 1.0}, {1.0, kInf}},
        {{}, -1, 3.0, -1.0, {1.0, kInf}, {-kInf, 1.0}},
        {{-2.0, 4.0}, 1, 0.0, 0.0, {-2.0, 0.0}, {0.0, 4.0}},
        // A free split passes the parent's bounds on.
        {{-2.0, 4.0}, 0, 3.0, -1.0, {-2.0, 4.0}, {-2.0, 4.0}},
    };
    for (const Case& c : cases) {
        const ChildBounds bounds = child_bounds(c.parent, c.direction, c.left_value, c.right_value);
        EXPECT_EQ(bounds.left.lower, c.left.lower);
        EXPECT_EQ(bounds.left.upper, c.left.upper);
        EXPECT_EQ(bounds.right.lower, c.right.lower);
        EXPECT_EQ(bounds.right.upper, c.right.upper);
    }
    const LeafBounds bounded{-1.0, 2.0};
    EXPECT_EQ(bounded.clamp(-3.0), -1.0);
    EXPECT_EQ(bounded.clamp(5.0), 2.0);
    EXPECT_EQ(bounded.clamp(0.5), 0.5);
    EXPECT_TRUE(std::isnan(LeafBounds{}.clamp(std::nan(""))));
}

TEST(MonotoneConstraints, RefusesAWrongLengthOrValue) {
    EXPECT_THROW(check_monotone_constraints(MonotoneConstraints{{1, 0}}, 3), std::invalid_argument);
    EXPECT_THROW(check_monotone_constraints(MonotoneConstraints{{1, 2, 0}}, 3), std::invalid_argument);
    EXPECT_NO_THROW(check_monotone_constraints(MonotoneConstraints{{1, -1, 0}}, 3));
}

// One feature, keys 0 .. 5: the best cut (after key 2, left mean 3 against
// -5/3) falls; the only rising cut is after key 4 (left mean 0.6, right 1).
NodeFixture falling_then_rising() {
    return NodeFixture({0, 1, 2, 3, 4, 5}, 1, {3, 3, 3, -3, -3, 1});
}

TEST(MonotoneAxisCut, TheScanSkipsCutsWhoseChildrenAreOutOfOrder) {
    const NodeFixture fixture = falling_then_rising();
    const std::optional<AxisCut> free = best_axis_cut(fixture.view(), {0}, 1, 0.0);
    ASSERT_TRUE(free);
    EXPECT_EQ(free->threshold, 2.5);
    struct Case {
        int8_t direction;
        double threshold;
    };
    for (const Case c : {Case{1, 4.5}, Case{-1, 2.5}}) {
        const MonotoneConstraints constraints{{c.direction}};
        NodeView node = fixture.view();
        node.monotone = &constraints;
        const std::optional<AxisCut> cut = best_axis_cut(node, {0}, 1, 0.0);
        ASSERT_TRUE(cut) << int(c.direction);
        EXPECT_EQ(cut->threshold, c.threshold) << int(c.direction);
    }
    // Bounds that squeeze both children to one value leave them in order
    // (equal), so the best cut is taken again.
    const MonotoneConstraints rising{{1}};
    NodeView node = fixture.view();
    node.monotone = &rising;
    node.bounds = LeafBounds{0.0, 0.0};
    const std::optional<AxisCut> squeezed = best_axis_cut(node, {0}, 1, 0.0);
    ASSERT_TRUE(squeezed);
    EXPECT_EQ(squeezed->threshold, 2.5);
}

TEST(MonotoneSefr, ConstrainedFeaturesWeighExactlyZero) {
    std::mt19937 engine(5);
    std::normal_distribution<double> normal;
    const int32_t n = 200, d = 3;
    std::vector<double> x(static_cast<size_t>(n) * d), g(n);
    for (double& value : x) value = normal(engine);
    for (int32_t i = 0; i < n; ++i) g[i] = x[i * d] + x[i * d + 1] - x[i * d + 2];
    const NodeFixture fixture(x, d, g);
    const MonotoneConstraints constraints{{0, 1, 0}};
    NodeView node = fixture.view();
    const std::optional<std::vector<double>> free = sefr_direction(node, fixture.residual_mass(), 1);
    ASSERT_TRUE(free);
    EXPECT_NE((*free)[1], 0.0);
    node.monotone = &constraints;
    const std::optional<std::vector<double>> direction = sefr_direction(node, fixture.residual_mass(), 1);
    ASSERT_TRUE(direction);
    EXPECT_EQ((*direction)[0], (*free)[0]);
    EXPECT_EQ((*direction)[1], 0.0);
    EXPECT_EQ((*direction)[2], (*free)[2]);
}

// Residuals that fall and rise along features 0 and 1, so that a free tree
// cuts both against any single order.
struct WigglyData {
    static constexpr int32_t d = 3;
    int32_t n;
    std::vector<double> x, g, h;
    std::vector<int32_t> rows;

    explicit WigglyData(int32_t rows_count) : n(rows_count), x(static_cast<size_t>(n) * d), g(n), h(n), rows(n) {
        std::mt19937 engine(11);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        for (double& value : x) value = uniform(engine);
        for (int32_t i = 0; i < n; ++i) {
            const double* row = x.data() + static_cast<size_t>(i) * d;
            g[i] = std::sin(6.0 * row[0]) + std::cos(5.0 * row[1]) + row[2];
            h[i] = 0.2 + 0.1 * (i % 5);
        }
        std::iota(rows.begin(), rows.end(), 0);
    }
};

// How often a tree's value falls along feature (rises for direction -1)
// over a grid, the other features of each of the first rows held.
int order_breaks(const Tree& tree, const WigglyData& data, int32_t feature, int8_t direction) {
    int breaks = 0;
    for (int32_t i = 0; i < 100; ++i) {
        std::vector<double> row(data.x.begin() + static_cast<size_t>(i) * data.d,
                                data.x.begin() + static_cast<size_t>(i + 1) * data.d);
        double previous = 0.0;
        for (int step = 0; step <= 40; ++step) {
            row[static_cast<size_t>(feature)] = -1.1 + 0.055 * step;
            const double value = tree.predict_row(row.data(), data.d);
            if (step > 0 && !values_in_order(direction, previous, value)) ++breaks;
            previous = value;
        }
    }
    return breaks;
}

GrowthInputs inputs_of(const WigglyData& data, SplitMode mode, bool regression, const SortedColumns* columns) {
    GrowthInputs inputs;
    inputs.features = data.x.data();
    inputs.n_features = data.d;
    inputs.residuals = data.g.data();
    inputs.curvatures = regression ? nullptr : data.h.data();
    inputs.regression = regression;
    inputs.settings = TreeSettings{5, 5, 2, mode, 0.0};
    inputs.sorted_columns = columns;
    return inputs;
}

TEST(MonotoneGrowTree, ConstrainedTreesKeepTheOrderInEveryMode) {
    const WigglyData data(3000);
    const SortedColumns columns(data.x.data(), data.n, data.d);
    const MonotoneConstraints constraints{{1, -1, 0}};
    for (SplitMode mode : {SplitMode::sefr_only, SplitMode::axis_fallback, SplitMode::hybrid_sampled,
                           SplitMode::hybrid}) {
        for (bool regression : {true, false}) {
            GrowthInputs inputs = inputs_of(data, mode, regression, &columns);
            RandomStream free_stream(3);
            const Tree free = grow_tree(inputs, data.rows, free_stream);
            EXPECT_GT(order_breaks(free, data, 0, 1) + order_breaks(free, data, 1, -1), 0);
            inputs.monotone = &constraints;
            RandomStream stream(3);
            const Tree tree = grow_tree(inputs, data.rows, stream);
            EXPECT_GT(tree.nodes.size(), 7u);
            EXPECT_EQ(order_breaks(tree, data, 0, 1), 0) << "mode " << int(mode) << ", regression " << regression;
            EXPECT_EQ(order_breaks(tree, data, 1, -1), 0) << "mode " << int(mode) << ", regression " << regression;
        }
    }
}

TEST(MonotoneGrowTree, LeafBoundsFollowTheTreesNumbersAndHoldItsLeaves) {
    const WigglyData data(3000);
    const SortedColumns columns(data.x.data(), data.n, data.d);
    const MonotoneConstraints constraints{{1, -1, 0}};
    // sefr_only grows its first levels by levels, then renumbers its nodes.
    for (SplitMode mode : {SplitMode::sefr_only, SplitMode::hybrid}) {
        GrowthInputs inputs = inputs_of(data, mode, true, &columns);
        inputs.monotone = &constraints;
        TreeGrower grower(inputs);
        RandomStream stream(3);
        Tree tree = grower.grow(data.rows, stream);
        const std::vector<LeafBounds>& bounds = grower.leaf_bounds();
        int bounded = 0;
        for (size_t index = 0; index < tree.nodes.size(); ++index) {
            if (!tree.nodes[index].is_leaf) continue;
            ASSERT_LT(index, bounds.size());
            EXPECT_GE(tree.nodes[index].value, bounds[index].lower);
            EXPECT_LE(tree.nodes[index].value, bounds[index].upper);
            bounded += std::isfinite(bounds[index].lower) || std::isfinite(bounds[index].upper) ? 1 : 0;
            tree.nodes[index].value = 1e9;  // as a refit might
        }
        EXPECT_GT(bounded, 0);
        clamp_leaves(tree, bounds);
        EXPECT_EQ(order_breaks(tree, data, 0, 1), 0) << int(mode);
    }
}

TEST(MonotoneGrowTree, ThreadsGrowTheSingleThreadConstrainedTree) {
    const WigglyData data(40000);
    const SortedColumns columns(data.x.data(), data.n, data.d);
    const MonotoneConstraints constraints{{1, -1, 0}};
    for (SplitMode mode : {SplitMode::sefr_only, SplitMode::hybrid_sampled, SplitMode::hybrid}) {
        GrowthInputs inputs = inputs_of(data, mode, false, &columns);
        inputs.monotone = &constraints;
        RandomStream serial_stream(7);
        const Tree serial = grow_tree(inputs, data.rows, serial_stream);
        WorkerPool pool(3);
        inputs.parallelism = Parallelism{&pool};
        RandomStream stream(7);
        EXPECT_EQ(first_difference(serial, grow_tree(inputs, data.rows, stream)), -1) << int(mode);
    }
}

}  // namespace
}  // namespace pexil
