#include "learner/gain_scan.h"
#include "learner/axis_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "learner/key_order.h"
#include "learner/sorted_columns.h"
#include "node_fixture.h"

namespace pexil {
namespace {

TEST(AxisCandidate, SeparatingFeatureGivesAOneHotCutAtTheMidpoint) {
    // Feature 0 is constant, feature 1 separates the residual signs.
    const NodeFixture node({7, 5.0, 7, 1.0, 7, 3.0, 7, 9.0, 7, 2.0, 7, 8.0}, 2,
                           {2.0, -1.0, -1.0, 2.0, -1.0, 2.0});
    const auto candidate = axis_candidate(node.view(), {0, 1}, 1, 0.0);
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->coefficients, (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(candidate->threshold, 4.0);
    EXPECT_GT(candidate->gain, 0.0);
    EXPECT_EQ(std::vector<double>(candidate->projections.begin(), candidate->projections.end()),
              (std::vector<double>{5.0, 1.0, 3.0, 9.0, 2.0, 8.0}));
}

TEST(AxisCandidate, NoCandidateWithoutAUsableFeatureOrEnoughRows) {
    const NodeFixture node({7, 5.0, 7, 1.0, 7, 3.0, 7, 9.0}, 2, {2.0, -1.0, -1.0, 2.0});
    EXPECT_FALSE(axis_candidate(node.view(), {}, 1, 0.0));
    EXPECT_FALSE(axis_candidate(node.view(), {0}, 1, 0.0));  // constant feature
    EXPECT_FALSE(axis_candidate(node.view(), {0, 1}, 3, 0.0));  // 4 rows < 2 * 3
    EXPECT_TRUE(axis_candidate(node.view(), {0, 1}, 2, 0.0));
}

TEST(AxisCandidate, EqualGainsKeepTheFeatureEarlierInTheList) {
    // Two identical columns tie on every cut.
    const NodeFixture node({1, 1, 2, 2, 3, 3, 4, 4}, 2, {-1.0, -1.0, 1.0, 1.0});
    EXPECT_EQ(axis_candidate(node.view(), {0, 1}, 1, 0.0)->coefficients, (std::vector<double>{1.0, 0.0}));
    EXPECT_EQ(axis_candidate(node.view(), {1, 0}, 1, 0.0)->coefficients, (std::vector<double>{0.0, 1.0}));
}

TEST(AxisCandidate, LeafSizeAndRepeatedValuesMoveTheCut) {
    // The outlier alone on the right is the best cut; a leaf size of 2 forbids
    // it and the repeated 4.0s forbid the cut between them.
    const NodeFixture node({1.0, 2.0, 3.0, 4.0, 4.0, 6.0}, 1, {-1.0, -1.0, -1.0, -1.0, -1.0, 9.0});
    EXPECT_EQ(axis_candidate(node.view(), {0}, 1, 0.0)->threshold, 5.0);
    EXPECT_EQ(axis_candidate(node.view(), {0}, 2, 0.0)->threshold, 3.5);
}

// A cut is found only above the caller's incumbent, and then it is the cut
// found without one.
TEST(AxisCandidate, OnlyACutAboveTheIncumbentIsFound) {
    const NodeFixture node({1.0, 2.0, 3.0, 4.0, 4.0, 6.0, 7.0, 8.0}, 1, {-1.0, -2.0, -1.0, 0.5, 1.0, 2.0, 1.5, 3.0});
    const std::optional<AxisCut> free = best_axis_cut(node.view(), {0}, 1, 0.0);
    ASSERT_TRUE(free);
    EXPECT_FALSE(best_axis_cut(node.view(), {0}, 1, 0.0, nullptr, free->gain));
    const std::optional<AxisCut> below = best_axis_cut(node.view(), {0}, 1, 0.0, nullptr,
                                                       std::nextafter(free->gain, 0.0));
    ASSERT_TRUE(below);
    EXPECT_EQ(below->threshold, free->threshold);
    EXPECT_EQ(below->gain, free->gain);
}

TEST(AxisCandidate, OnlyNonPositiveGainsGiveNoCandidate) {
    // With a large reg_lambda splitting same-sign residuals only loses.
    const NodeFixture node({1.0, 2.0, 3.0, 4.0}, 1, {1.0, 1.0, 1.0, 1.0});
    EXPECT_FALSE(axis_candidate(node.view(), {0}, 1, 10.0));
}

TEST(AxisCandidate, TotalsAreSummedOnceInNodeOrder) {
    // x descends, so the sorted order is the reverse of node order, and these
    // residuals sum to different bits forwards and backwards.
    const std::vector<double> g{-0.6, -0.1, 0.7, -0.5, -0.9, 0.1};
    const NodeFixture node({6, 5, 4, 3, 2, 1}, 1, g);
    const std::vector<double> keys{1, 2, 3, 4, 5, 6};
    const std::vector<double> sorted_a(g.rbegin(), g.rend());
    const std::vector<double> sorted_b(6, 1.0);
    double node_total = 0.0, sorted_total = 0.0;
    for (size_t k = 0; k < g.size(); ++k) {
        node_total += g[k];
        sorted_total += sorted_a[k];
    }
    const auto gain_with_total = [&](double total_a) {
        return scan_thresholds(default_learner_kernels().gain, keys.data(), identity_order(6).data(), sorted_a.data(), sorted_b.data(), 6, total_a, 6.0,
                               1, 0.0,
                               -std::numeric_limits<double>::infinity())
            .gain;
    };
    ASSERT_NE(gain_with_total(node_total), gain_with_total(sorted_total));
    EXPECT_EQ(axis_candidate(node.view(), {0}, 1, 0.0)->gain, gain_with_total(node_total));
}

TEST(AxisCandidate, NanValuesSortLastAndProjectAsNan) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const NodeFixture node({nan, 1.0, 5.0, nan, 2.0, 6.0}, 1, {3.0, -1.0, 1.0, 3.0, -1.0, 1.0});
    const auto candidate = axis_candidate(node.view(), {0}, 1, 0.0);
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->threshold, 3.5);
    EXPECT_TRUE(std::isnan(candidate->projections[0]));
    EXPECT_TRUE(std::isnan(candidate->projections[3]));
}


// Values from a handful of levels, with NaNs and signed zeros, so that ties
// are everywhere.
std::vector<double> tied_matrix(int32_t n, int32_t d, std::mt19937& engine) {
    std::uniform_int_distribution<int> level(0, 6);
    std::vector<double> x(static_cast<size_t>(n) * d);
    for (double& value : x) {
        const int drawn = level(engine);
        value = drawn == 0 ? std::numeric_limits<double>::quiet_NaN()
                : drawn == 1 ? -0.0
                             : drawn - 3.0;
    }
    return x;
}

// Rows 0 .. n-1 in a shuffled order, as a row subsample draws them.
std::vector<int32_t> shuffled_rows(int32_t n, std::mt19937& engine) {
    std::vector<int32_t> rows(static_cast<size_t>(n));
    std::iota(rows.begin(), rows.end(), 0);
    std::shuffle(rows.begin(), rows.end(), engine);
    return rows;
}

// Filtering the sorted columns gives, for every feature, the node's stable
// order, with ties by node position.
TEST(AxisSearchSpace, FilteredColumnsEqualAStableSortOfEachNode) {
    std::mt19937 engine(3);
    const int32_t n = 300;
    const int32_t d = 4;
    const std::vector<double> x = tied_matrix(n, d, engine);
    const SortedColumns columns(x.data(), n, d);
    const std::vector<int32_t> shuffled = shuffled_rows(n, engine);
    std::vector<int32_t> ascending(shuffled.begin(), shuffled.begin() + 120);
    std::sort(ascending.begin(), ascending.end());
    std::vector<int32_t> every_row(n);
    std::iota(every_row.begin(), every_row.end(), 0);
    const std::vector<std::vector<int32_t>> nodes{
        shuffled, {shuffled.begin(), shuffled.begin() + 250}, ascending, every_row, {shuffled[7]}, {}};
    NodeMembership membership(n);
    AxisSearchSpace sorting(nullptr, nullptr, AxisOrderSource::sort_per_node);
    AxisSearchSpace filtering(&columns, &membership, AxisOrderSource::filter_always);
    for (const std::vector<int32_t>& rows : nodes) {
        const NodeView node{x.data(), d, rows.data(), static_cast<int32_t>(rows.size()), nullptr};
        std::vector<double> column(rows.size());
        const EnteredNode entered(&membership, node);
        sorting.start_node(node);
        filtering.start_node(node);
        for (int32_t f = 0; f < d; ++f) {
            for (size_t k = 0; k < rows.size(); ++k) column[k] = node.feature(static_cast<int32_t>(k), f);
            const std::vector<int32_t> expected = stable_key_order(column.data(), node.n_rows);
            const AxisSearchSpace::NodeOrder sorted = sorting.order_node(node, f);
            const AxisSearchSpace::NodeOrder& filtered = filtering.order_node(node, f);
            const auto positions = [&](const AxisSearchSpace::NodeOrder& order) {
                return std::vector<int32_t>(order.positions.begin(), order.positions.begin() + node.n_rows);
            };
            EXPECT_EQ(positions(sorted), expected) << rows.size() << " rows, feature " << f;
            EXPECT_EQ(positions(filtered), expected) << rows.size() << " rows, feature " << f;
        }
    }
}

// Siblings searched together find each the cut it finds alone, whether the
// rows come shuffled (ties by node position differ from ties by row) or
// ascending, with ties, NaN and signed zeros in every column.
TEST(AxisSearchSpace, SiblingsSearchedTogetherFindTheirOwnCuts) {
    std::mt19937 engine(5);
    const int32_t n = 300;
    const int32_t d = 4;
    const std::vector<double> x = tied_matrix(n, d, engine);
    const SortedColumns columns(x.data(), n, d);
    std::normal_distribution<double> normal;
    std::vector<double> residuals(n);
    std::vector<double> weights(n);
    // Sums of these round differently in another order, so a tie run added
    // out of node order shows in the gain's bits.
    for (int32_t i = 0; i < n; ++i) {
        residuals[i] = normal(engine);
        weights[i] = 0.3 + 0.1 * (i % 7);
    }
    const std::vector<int32_t> shuffled = shuffled_rows(n, engine);
    std::vector<int32_t> ascending(shuffled.begin(), shuffled.begin() + 200);
    std::sort(ascending.begin(), ascending.end());
    const std::vector<int32_t> features{2, 0, 3, 1};
    NodeMembership membership(n);
    AxisSearchSpace together(&columns, &membership, AxisOrderSource::filter_always);
    int found = 0;
    for (const std::vector<int32_t>* parent : {&shuffled, static_cast<const std::vector<int32_t>*>(&ascending)}) {
        // Siblings: the parent's rows split by a feature, node order kept.
        std::vector<int32_t> left_rows, right_rows;
        for (int32_t row : *parent) (x[static_cast<size_t>(row) * d + 1] <= 0.0 ? left_rows : right_rows).push_back(row);
        const NodeStatistics left_stats = gather_node_statistics(residuals.data(), nullptr, weights.data(), left_rows, true);
        const NodeStatistics right_stats = gather_node_statistics(residuals.data(), nullptr, weights.data(), right_rows, true);
        const NodeView left{x.data(), d, left_rows.data(), static_cast<int32_t>(left_rows.size()), &left_stats};
        const NodeView right{x.data(), d, right_rows.data(), static_cast<int32_t>(right_rows.size()), &right_stats};
        for (int32_t min_samples_leaf : {1, 7, static_cast<int32_t>(left_rows.size())}) {
            SiblingCuts cuts;
            {
                const EnteredSiblings entered(membership, left, right);
                cuts = best_axis_cuts_of_siblings(left, right, features, min_samples_leaf, 0.5, together);
            }
            const std::optional<AxisCut> alone[2] = {best_axis_cut(left, features, min_samples_leaf, 0.5),
                                                     best_axis_cut(right, features, min_samples_leaf, 0.5)};
            const std::optional<AxisCut>* both[2] = {&cuts.left, &cuts.right};
            for (int side = 0; side < 2; ++side) {
                ASSERT_EQ(both[side]->has_value(), alone[side].has_value()) << side << " " << min_samples_leaf;
                if (!alone[side]) continue;
                ++found;
                EXPECT_EQ((*both[side])->feature, alone[side]->feature);
                EXPECT_EQ(std::bit_cast<uint64_t>((*both[side])->threshold), std::bit_cast<uint64_t>(alone[side]->threshold));
                EXPECT_EQ(std::bit_cast<uint64_t>((*both[side])->gain), std::bit_cast<uint64_t>(alone[side]->gain));
            }
        }
    }
    EXPECT_GE(found, 6);
    // Both siblings left the membership.
    for (int32_t row = 0; row < n; ++row) EXPECT_EQ(membership.position_of(row), -1);
}

// Regression without weights scans its curvature weights as ones without
// reading any; the cuts keep every bit of those that weights of 1.0 give:
// over every row (the sorted columns read as stored), rows in shuffled
// order and an ascending subset, several leaf sizes.
TEST(AxisCandidate, NoWeightsFindTheCutsOfUnitWeights) {
    std::mt19937 engine(11);
    const int32_t n = 3000;
    const int32_t d = 3;
    std::normal_distribution<double> normal;
    std::vector<double> x(static_cast<size_t>(n) * d);
    for (size_t i = 0; i < x.size(); ++i) x[i] = i % 3 == 0 ? std::round(normal(engine) * 4.0) : normal(engine);
    std::vector<double> residuals(n);
    for (int32_t i = 0; i < n; ++i) residuals[i] = x[static_cast<size_t>(i) * d + 1] + normal(engine);
    const std::vector<double> ones(n, 1.0);
    const SortedColumns columns(x.data(), n, d);
    const std::vector<int32_t> shuffled = shuffled_rows(n, engine);
    std::vector<int32_t> ascending(shuffled.begin(), shuffled.begin() + 1700);
    std::sort(ascending.begin(), ascending.end());
    NodeMembership membership(n);
    AxisSearchSpace space(&columns, &membership, AxisOrderSource::filter_always);
    int found = 0;
    for (const std::vector<int32_t>& rows : {identity_order(n), shuffled, ascending}) {
        const NodeStatistics unit = gather_node_statistics(residuals.data(), nullptr, nullptr, rows, true);
        const NodeStatistics read = gather_node_statistics(residuals.data(), nullptr, ones.data(), rows, true);
        for (int32_t min_samples_leaf : {1, 40, 900}) {
            std::optional<AxisCut> cuts[2];
            const NodeStatistics* stats[2] = {&unit, &read};
            for (int path = 0; path < 2; ++path) {
                const NodeView node{x.data(), d, rows.data(), static_cast<int32_t>(rows.size()), stats[path]};
                const EnteredNode entered(&membership, node);
                cuts[path] = best_axis_cut(node, {2, 0, 1}, min_samples_leaf, 0.5, &space);
            }
            ASSERT_EQ(cuts[0].has_value(), cuts[1].has_value()) << rows.size() << " rows, leaf " << min_samples_leaf;
            if (!cuts[1]) continue;
            ++found;
            EXPECT_EQ(cuts[0]->feature, cuts[1]->feature);
            EXPECT_EQ(std::bit_cast<uint64_t>(cuts[0]->threshold), std::bit_cast<uint64_t>(cuts[1]->threshold));
            EXPECT_EQ(std::bit_cast<uint64_t>(cuts[0]->gain), std::bit_cast<uint64_t>(cuts[1]->gain));
        }
    }
    EXPECT_GE(found, 7);
}

// A node large enough for its sorts to go to the pool's threads, with no
// sorted columns, so that every feature is sorted: searched on one feature,
// the sort runs on the threads; on several, the features are searched on
// the threads, each sorting on its own (a task of the pool must not start
// a job of its own). Either way the cut is the one-thread search's.
TEST(AxisSearchSpace, ThreadsFindTheSerialCutWhenEveryFeatureIsSorted) {
    std::mt19937 engine(13);
    const int32_t n = 2 * static_cast<int32_t>(kKeysPerSortChunk) + 999;
    const int32_t d = 3;
    std::normal_distribution<double> normal;
    std::vector<double> x(static_cast<size_t>(n) * d);
    for (double& value : x) value = std::round(normal(engine) * 1000.0) / 100.0;  // ties in every column
    std::vector<double> residuals(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        residuals[static_cast<size_t>(i)] = x[static_cast<size_t>(i) * d + 1] > 0.5 ? 1.0 + normal(engine) : normal(engine);
    }
    const NodeFixture node(x, d, residuals);
    const std::vector<std::vector<int32_t>> feature_lists{{1}, {0, 1, 2}};
    for (const std::vector<int32_t>& features : feature_lists) {
        AxisSearchSpace serial_space(nullptr, nullptr, AxisOrderSource::sort_per_node);
        const std::optional<AxisCut> serial = best_axis_cut(node.view(), features, 1, 0.0, &serial_space);
        ASSERT_TRUE(serial);
        for (int32_t threads : {2, 3, 7}) {
            WorkerPool pool(threads);
            NodeView view = node.view();
            view.parallelism = Parallelism{&pool};
            AxisSearchSpace space(nullptr, nullptr, AxisOrderSource::sort_per_node);
            const std::optional<AxisCut> cut = best_axis_cut(view, features, 1, 0.0, &space);
            ASSERT_TRUE(cut);
            EXPECT_EQ(cut->feature, serial->feature) << features.size() << " features, " << threads << " threads";
            EXPECT_EQ(std::bit_cast<uint64_t>(cut->threshold), std::bit_cast<uint64_t>(serial->threshold));
            EXPECT_EQ(std::bit_cast<uint64_t>(cut->gain), std::bit_cast<uint64_t>(serial->gain));
        }
    }
}

}  // namespace
}  // namespace pexil
