#include "inspect/contributions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "common/worker_pool.h"
#include "tree_builders.h"

namespace pexil {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Four encoded features; features 1 and 3 encode the same input column 1, so
// three input columns. Root: 0.5 x0 - x1 + 0.2 <= 0 (reads inputs 0 and 1);
// left: axis on x2 <= 0.3; right: x3 + x0 <= 1 (reads inputs 1 and 0), its
// left child an axis cut of x2 <= -0.5.
struct HandBuilt {
    Tree tree;
    std::vector<double> cover;
    std::vector<int32_t> input_of_feature{0, 1, 2, 1};
    int32_t n_inputs = 3;
};

HandBuilt hand_built() {
    HandBuilt model;
    model.tree = Tree{{split({0.5, -1.0, 0.0, 0.0}, 0.2, 1, 2),
                       split({0.0, 0.0, 1.0, 0.0}, -0.3, 3, 4),
                       split({1.0, 0.0, 0.0, 1.0}, -1.0, 5, 6),
                       leaf(-2.0), leaf(1.5),
                       split({0.0, 0.0, 1.0, 0.0}, 0.5, 7, 8),
                       leaf(3.0), leaf(0.25), leaf(-1.0)},
                      0};
    model.cover = {100.0, 40.0, 60.0, 30.0, 10.0, 35.0, 25.0, 20.0, 15.0};
    return model;
}

// The game of the header, straight from its statement: a node that reads
// only columns in S takes the row's branch, any other the cover-weighted
// mean of its children.
double game_value(const HandBuilt& model, const double* row, uint32_t coalition, int32_t node) {
    const TreeNode& n = model.tree.nodes[static_cast<size_t>(node)];
    if (n.is_leaf) return n.value;
    bool known = true;
    for (size_t j = 0; j < n.coef.size(); ++j) {
        if (n.coef[j] != 0.0 && ((coalition >> model.input_of_feature[j]) & 1) == 0) known = false;
    }
    if (known) {
        double projection = 0.0;
        for (size_t j = 0; j < n.coef.size(); ++j) projection += n.coef[j] * row[j];
        return game_value(model, row, coalition, projection + n.bias <= 0.0 ? n.left : n.right);
    }
    const double left = model.cover[static_cast<size_t>(n.left)];
    const double right = model.cover[static_cast<size_t>(n.right)];
    return (left * game_value(model, row, coalition, n.left) + right * game_value(model, row, coalition, n.right)) /
           (left + right);
}

std::vector<double> brute_force(const HandBuilt& model, const double* row, double factor, double initial) {
    const int32_t d = model.n_inputs;
    std::vector<double> phi(static_cast<size_t>(d) + 1, 0.0);
    for (uint32_t s = 0; s < (1u << d); ++s) {
        const int32_t size = __builtin_popcount(s);
        for (int32_t j = 0; j < d; ++j) {
            if ((s >> j) & 1) continue;
            const double weight = std::tgamma(size + 1) * std::tgamma(d - size) / std::tgamma(d + 1);
            phi[static_cast<size_t>(j)] +=
                weight * (game_value(model, row, s | (1u << j), 0) - game_value(model, row, s, 0)) * factor;
        }
    }
    phi[static_cast<size_t>(d)] = initial + game_value(model, row, 0, 0) * factor;
    return phi;
}

ContributionModel contribution_model(const HandBuilt& model, std::span<const Tree> trees, double factor,
                                     const std::vector<double>& initial, const std::vector<double>& spread) {
    ContributionModel contribution;
    contribution.trees = trees;
    contribution.n_features = 4;
    contribution.factor = factor;
    contribution.initial_scores = initial;
    contribution.cover = model.cover;
    contribution.input_of_feature = model.input_of_feature;
    contribution.n_inputs = model.n_inputs;
    contribution.spread = spread;
    return contribution;
}

TEST(Contributions, ShapleyValuesOfAHandBuiltTreeEqualTheGameEnumerated) {
    const HandBuilt model = hand_built();
    const std::vector<Tree> trees{model.tree};
    const std::vector<double> initial{0.7};
    const std::vector<double> spread{1.0, 1.0, 1.0, 1.0};
    const ContributionModel contribution = contribution_model(model, trees, 0.1, initial, spread);
    // Rows that reach every leaf, one with the twin encoded features apart.
    const std::vector<double> rows{
        0.0, 1.0, 0.0, 0.0,   -1.0, -2.0, 1.0, 0.0,  2.0, 0.0, -1.0, -2.0,
        2.0, 0.0, 0.0, -2.0,  3.0, -1.0, 0.2, 2.0,   0.5, 0.4, -0.6, 0.3,
    };
    const FeatureMatrix X{rows.data(), 6, 4};
    const std::vector<double> values = contributions(contribution, ContributionMethod::kShapley, X);
    ASSERT_EQ(values.size(), 6u * 4u);
    for (int32_t i = 0; i < 6; ++i) {
        const std::vector<double> expected = brute_force(model, X.row(i), 0.1, 0.7);
        double total = 0.0;
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_NEAR(values[static_cast<size_t>(i) * 4 + k], expected[k], 1e-13) << "row " << i << " column " << k;
            total += values[static_cast<size_t>(i) * 4 + k];
        }
        EXPECT_NEAR(total, 0.7 + trees[0].predict_row(X.row(i), 4) * 0.1, 1e-13) << "row " << i;
    }
}

TEST(Contributions, PathAttributionSharesEachStepAmongTheColumnsOfItsSplit) {
    const HandBuilt model = hand_built();
    const std::vector<Tree> trees{model.tree};
    const std::vector<double> initial{0.0};
    // Without means, by |coef_j| * spread_j: at the root 0.5 * 2 for input 0,
    // 1 * 1 for input 1, equal parts.
    const std::vector<double> spread{2.0, 1.0, 1.0, 1.0};
    const ContributionModel contribution = contribution_model(model, trees, 1.0, initial, spread);
    const std::vector<double> row{0.0, 1.0, 0.0, 0.0};  // root left (score -0.8), then x2 <= 0.3: leaf 3
    const std::vector<double> values =
        contributions(contribution, ContributionMethod::kPath, FeatureMatrix{row.data(), 1, 4});
    const double expected_root = (40.0 * (30.0 * -2.0 + 10.0 * 1.5) / 40.0 +
                                  60.0 * ((35.0 * (20.0 * 0.25 + 15.0 * -1.0) / 35.0 + 25.0 * 3.0) / 60.0)) /
                                 100.0;
    const double expected_left = (30.0 * -2.0 + 10.0 * 1.5) / 40.0;
    EXPECT_NEAR(values[0], (expected_left - expected_root) / 2.0, 1e-14);
    EXPECT_NEAR(values[1], (expected_left - expected_root) / 2.0, 1e-14);
    EXPECT_NEAR(values[2], -2.0 - expected_left, 1e-14);
    EXPECT_NEAR(values[3], expected_root, 1e-14);
    // A missing value takes the whole step of every split that reads it.
    const std::vector<double> missing{kNaN, 1.0, 0.0, 0.0};  // NaN goes right at the root and at node 2
    const std::vector<double> with_missing =
        contributions(contribution, ContributionMethod::kPath, FeatureMatrix{missing.data(), 1, 4});
    EXPECT_EQ(with_missing[1], 0.0);
    EXPECT_NEAR(with_missing[0] + with_missing[2] + with_missing[3], 3.0, 1e-14);
}

TEST(Contributions, RefusesInputsThatDoNotMatchTheModel) {
    const HandBuilt model = hand_built();
    const std::vector<Tree> trees{model.tree};
    const std::vector<double> initial{0.0};
    const std::vector<double> spread{1.0, 1.0, 1.0, 1.0};
    const std::vector<double> row{0.0, 1.0, 0.0, 0.0};
    const FeatureMatrix X{row.data(), 1, 4};
    const std::vector<int32_t> outside{0, 1, 3, 1};
    const std::vector<double> short_cover{1.0, 2.0};
    const std::vector<double> negative_cover{100.0, 40.0, 60.0, 30.0, 10.0, 35.0, 25.0, 20.0, -15.0};
    ContributionModel contribution = contribution_model(model, trees, 1.0, initial, spread);
    contribution.input_of_feature = outside;
    EXPECT_THROW(contributions(contribution, ContributionMethod::kShapley, X), std::invalid_argument);
    contribution = contribution_model(model, trees, 1.0, initial, spread);
    contribution.cover = short_cover;
    EXPECT_THROW(contributions(contribution, ContributionMethod::kShapley, X), std::invalid_argument);
    contribution.cover = negative_cover;
    EXPECT_THROW(contributions(contribution, ContributionMethod::kPath, X), std::invalid_argument);
    // Two splits sharing a child.
    HandBuilt shared = hand_built();
    shared.tree.nodes[2].left = 4;
    const std::vector<Tree> shared_trees{shared.tree};
    contribution = contribution_model(shared, shared_trees, 1.0, initial, spread);
    EXPECT_THROW(contributions(contribution, ContributionMethod::kShapley, X), std::invalid_argument);
}

TEST(Contributions, ATreeTooDeepForTheExactValuesIsRefusedAndTheWalkStillAttributes) {
    // A chain of 70 splits on x0, each sending x0 <= k left to a leaf: a
    // node at depth 70 would have 2^70 terms.
    Tree chain;
    std::vector<double> cover;
    for (int32_t k = 0; k < 70; ++k) {
        chain.nodes.push_back(split({1.0}, -static_cast<double>(k), 2 * k + 1, 2 * k + 2));
        chain.nodes.push_back(leaf(static_cast<double>(k)));
        cover.insert(cover.end(), {static_cast<double>(140 - 2 * k), 1.0});
    }
    chain.nodes.push_back(leaf(100.0));
    cover.push_back(1.0);
    chain.root = 0;
    const std::vector<Tree> trees{chain};
    const std::vector<double> initial{0.0};
    const std::vector<int32_t> input_of_feature{0};
    const std::vector<double> spread{1.0};
    ContributionModel model;
    model.trees = trees;
    model.n_features = 1;
    model.initial_scores = initial;
    model.cover = cover;
    model.input_of_feature = input_of_feature;
    model.n_inputs = 1;
    model.spread = spread;
    const std::vector<double> row{68.5};
    const FeatureMatrix X{row.data(), 1, 1};
    EXPECT_THROW(contributions(model, ContributionMethod::kShapley, X), std::invalid_argument);
    const std::vector<double> values = contributions(model, ContributionMethod::kPath, X);
    EXPECT_NEAR(values[0] + values[1], chain.predict_row(row.data(), 1), 1e-12);
}

TEST(ContributionsThreads, GiveTheSameBitsAtEveryThreadCount) {
    const HandBuilt model = hand_built();
    const std::vector<Tree> trees{model.tree, model.tree, model.tree};
    std::vector<double> cover;
    for (int t = 0; t < 3; ++t) cover.insert(cover.end(), model.cover.begin(), model.cover.end());
    const std::vector<double> initial{0.1};
    const std::vector<double> spread{1.0, 0.5, 2.0, 1.0};
    ContributionModel contribution = contribution_model(model, trees, 0.3, initial, spread);
    contribution.cover = cover;
    std::mt19937_64 random(7);
    std::normal_distribution<double> normal;
    std::vector<double> rows(5000 * 4);
    for (double& value : rows) value = normal(random);
    const FeatureMatrix X{rows.data(), 5000, 4};
    for (ContributionMethod method : {ContributionMethod::kShapley, ContributionMethod::kPath}) {
        const std::vector<double> one = contributions(contribution, method, X);
        for (int32_t threads : {2, 3, 8}) {
            WorkerPool pool(threads);
            EXPECT_EQ(contributions(contribution, method, X, Parallelism{&pool}), one) << threads << " threads";
        }
    }
    const std::vector<int32_t> leaves = leaf_indices(trees, X);
    WorkerPool pool(4);
    EXPECT_EQ(leaf_indices(trees, X, Parallelism{&pool}), leaves);
    for (int32_t i = 0; i < 5000; ++i) EXPECT_EQ(leaves[static_cast<size_t>(i) * 3], trees[0].leaf_index(X.row(i), 4));
}

}  // namespace
}  // namespace pexil
