#include "learner/feature_orders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "learner/key_order.h"

namespace pexil {
namespace {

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

// The plain form: stable-sort the node's positions by each feature.
std::vector<int32_t> sorted_per_feature(const NodeView& node) {
    std::vector<int32_t> all;
    std::vector<double> column(static_cast<size_t>(node.n_rows));
    for (int32_t f = 0; f < node.n_features; ++f) {
        for (int32_t k = 0; k < node.n_rows; ++k) column[k] = node.feature(k, f);
        const std::vector<int32_t> order = stable_key_order(column.data(), node.n_rows);
        all.insert(all.end(), order.begin(), order.end());
    }
    return all;
}

TEST(FeatureOrders, SplitOrdersEqualAStableSortOfEachChild) {
    std::mt19937 engine(3);
    const int32_t n = 300;
    const int32_t d = 4;
    const std::vector<double> x = tied_matrix(n, d, engine);
    // Rows in a shuffled driver order, not ascending.
    std::vector<int32_t> rows(n);
    std::iota(rows.begin(), rows.end(), 0);
    std::shuffle(rows.begin(), rows.end(), engine);
    rows.resize(250);

    FeatureOrders orders = presort_features(NodeView{x.data(), d, rows.data(), 250, nullptr});
    ASSERT_EQ(orders.positions, sorted_per_feature(NodeView{x.data(), d, rows.data(), 250, nullptr}));
    // Three levels of random splits, always following the left child.
    for (int level = 0; level < 3; ++level) {
        std::bernoulli_distribution coin(0.4);
        std::vector<uint8_t> goes_left(rows.size());
        std::vector<int32_t> left_rows;
        std::vector<int32_t> right_rows;
        for (size_t k = 0; k < rows.size(); ++k) {
            goes_left[k] = coin(engine);
            (goes_left[k] ? left_rows : right_rows).push_back(rows[k]);
        }
        ChildOrders children = split_feature_orders(orders, d, goes_left);
        const NodeView left{x.data(), d, left_rows.data(), static_cast<int32_t>(left_rows.size()), nullptr};
        const NodeView right{x.data(), d, right_rows.data(), static_cast<int32_t>(right_rows.size()), nullptr};
        EXPECT_EQ(children.left.positions, sorted_per_feature(left)) << level;
        EXPECT_EQ(children.right.positions, sorted_per_feature(right)) << level;
        rows = left_rows;
        orders = std::move(children.left);
    }
}

}  // namespace
}  // namespace pexil
