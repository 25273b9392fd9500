#include "boosting/regression_losses.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "boosting/weighted_quantile.h"
#include "common/numeric_constants.h"
#include "common/worker_pool.h"
#include "kernels/correctly_rounded.h"
#include "learner/grow_tree.h"
#include "tree_builders.h"

namespace pexil {
namespace {

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// ---------------------------------------------------------------- the exact weighted quantile

// The smallest value whose cumulative weight, ascending, reaches alpha of
// the total: at an exact tie the lower value, no interpolation; zero weights
// take no part.
TEST(WeightedQuantile, SmallestValueReachingItsShareOfTheWeight) {
    struct Case {
        const char* name;
        std::vector<WeightedValue> values;
        double alpha;
        double expected;
    };
    const std::vector<Case> cases = {
        {"odd count, unit weights: the middle", {{3, 1}, {1, 1}, {2, 1}}, 0.5, 2},
        {"even count: the lower middle at the exact tie", {{4, 1}, {1, 1}, {3, 1}, {2, 1}}, 0.5, 2},
        {"a heavy value takes the median", {{1, 1}, {2, 1}, {10, 5}}, 0.5, 10},
        {"exact tie of weights: the lower", {{1, 2}, {5, 2}}, 0.5, 1},
        {"just past the tie: the upper", {{1, 2}, {5, 2.000001}}, 0.5, 5},
        {"equal values count together", {{2, 1}, {2, 1}, {2, 1}, {7, 2}}, 0.5, 2},
        {"zero weights take no part", {{-100, 0}, {1, 1}, {2, 1}, {3, 1}}, 0.1, 1},
        {"a low quantile", {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}}, 0.1, 0},
        {"a high quantile", {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}}, 0.9, 8},
        {"past the last tie: the largest", {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}}, 0.95, 9},
        {"no positive weight", {{1, 0}, {2, 0}}, 0.5, 0},
        {"one value", {{-3.5, 0.25}}, 0.01, -3.5},
        {"equal values in the order given: the one that reaches it", {{-0.0, 1}, {0.0, 1}, {1, 1}}, 0.5, 0.0},
    };
    for (const Case& c : cases) {
        std::vector<WeightedValue> values = c.values;
        EXPECT_EQ(bits(weighted_quantile(values, c.alpha)), bits(c.expected)) << c.name;
    }
}

// The result does not depend on the order the values come in, for weights
// whose sums are exact.
TEST(WeightedQuantile, AnyOrderOfTheValuesGivesTheSameQuantile) {
    std::mt19937 engine(5);
    std::vector<WeightedValue> values;
    for (int i = 0; i < 200; ++i) {
        values.push_back({static_cast<double>(engine() % 40), static_cast<double>(engine() % 4)});
    }
    for (double alpha : {0.05, 0.25, 0.5, 0.75, 0.9}) {
        std::vector<WeightedValue> first = values;
        const double expected = weighted_quantile(first, alpha);
        for (int shuffle = 0; shuffle < 5; ++shuffle) {
            std::vector<WeightedValue> shuffled = values;
            std::shuffle(shuffled.begin(), shuffled.end(), engine);
            EXPECT_EQ(bits(weighted_quantile(shuffled, alpha)), bits(expected)) << alpha;
        }
    }
}

// ---------------------------------------------------------------- the curvature the learner reads

struct LearnerData {
    int32_t n = 3000;
    int32_t d = 4;
    std::vector<double> X, g, p, c, w;
    std::vector<int32_t> rows;

    LearnerData() : X(static_cast<size_t>(n) * d), g(n), p(n), c(n), w(n), rows(n) {
        std::mt19937 engine(17);
        std::normal_distribution<double> normal;
        for (double& x : X) x = normal(engine);
        for (int32_t i = 0; i < n; ++i) {
            const double* row = X.data() + static_cast<size_t>(i) * d;
            p[i] = 1.0 / (1.0 + std::exp(-row[1]));
            g[i] = (row[0] > 0.3 ? 1.0 : 0.0) - p[i];
            w[i] = 1.0 + (i % 3);
        }
        std::iota(rows.begin(), rows.end(), 0);
    }

    GrowthInputs inputs(bool weighted) const {
        GrowthInputs inputs;
        inputs.features = X.data();
        inputs.n_features = d;
        inputs.residuals = g.data();
        inputs.weights = weighted ? w.data() : nullptr;
        inputs.regression = false;
        inputs.settings = TreeSettings{4, 5, 2, SplitMode::hybrid, 0.5};
        return inputs;
    }
};

// A loss's own curvature equal to what the classifier derives from its
// probabilities, p (1 - p) floored, grows the classifier's tree bit for bit;
// other curvatures grow another tree, whose leaves are the Newton steps of
// that curvature.
TEST(RowCurvature, GivenCurvatureIsReadAsTheLearnerReadsDerivedOnes) {
    LearnerData data;
    for (int32_t i = 0; i < data.n; ++i) {
        const double curvature = (1.0 - data.p[i]) * data.p[i];
        data.c[i] = curvature > kCurvatureFloor ? curvature : kCurvatureFloor;
    }
    for (bool weighted : {false, true}) {
        GrowthInputs derived = data.inputs(weighted);
        derived.probabilities = data.p.data();
        GrowthInputs given = data.inputs(weighted);
        given.curvatures = data.c.data();
        RandomStream first(3), second(3);
        EXPECT_EQ(first_difference(grow_tree(derived, data.rows, first), grow_tree(given, data.rows, second)), -1)
            << "weighted " << weighted;
    }
    // Curvature 4 everywhere: every leaf is a quarter of least squares' leaf.
    std::vector<double> four(static_cast<size_t>(data.n), 4.0);
    GrowthInputs quadruple = data.inputs(false);
    quadruple.curvatures = four.data();
    quadruple.settings.reg_lambda = 0.0;
    quadruple.settings.max_depth = 1;
    GrowthInputs unit = quadruple;
    unit.regression = true;
    RandomStream first(3), second(3);
    const Tree scaled = grow_tree(quadruple, data.rows, first);
    const Tree plain = grow_tree(unit, data.rows, second);
    ASSERT_EQ(scaled.nodes.size(), plain.nodes.size());
    for (size_t node = 0; node < scaled.nodes.size(); ++node) {
        if (scaled.nodes[node].is_leaf) EXPECT_NEAR(scaled.nodes[node].value, plain.nodes[node].value / 4.0, 1e-12);
    }
}

// The statistics of given curvatures: b = c * w in node order, summed in
// node order, and leaves clamped as the classifier's are.
TEST(RowCurvature, StatisticsOfGivenCurvatures) {
    const std::vector<double> g = {1e3, 2e3, -1.0, 4e3};
    const std::vector<double> c = {0.5, 1e-9, 2.0, 1e-9};
    const std::vector<double> w = {2.0, 1.0, 0.5, 3.0};
    const std::vector<int32_t> rows = {3, 0, 2};
    const NodeStatistics stats = gather_node_statistics(g.data(), RowCurvature::given(c.data()), w.data(), rows);
    ASSERT_EQ(stats.size(), 3);
    EXPECT_EQ(stats.weighted_curvature[0], 1e-9 * 3.0);
    EXPECT_EQ(stats.weighted_curvature[1], 0.5 * 2.0);
    EXPECT_EQ(stats.curvature_sum, ((0.0 + 1e-9 * 3.0) + 0.5 * 2.0) + 2.0 * 0.5);
    EXPECT_EQ(leaf_value(stats, 0.0), kLeafValueBound);
    EXPECT_EQ(leaf_value_of_rows(g.data(), RowCurvature::given(c.data()), w.data(), rows, 0.0), kLeafValueBound);
    const std::vector<int32_t> small = {2};
    EXPECT_EQ(leaf_value_of_rows(g.data(), RowCurvature::given(c.data()), w.data(), small, 0.0),
              (0.5 * -1.0) / ((0.0 + 2.0 * 0.5) + kLeafDenominatorFloor));
}

// ---------------------------------------------------------------- the losses' targets

// Poisson's residual is y - exp(s) and its curvature exp(s); gamma's
// y exp(-s) - 1 and y exp(-s); Tweedie's in between, by the general form.
TEST(LogLinkLoss, ResidualsAndCurvaturesOfEachPower) {
    const std::vector<double> y = {0.0, 1.0, 3.0, 0.5, 12.0};
    const std::vector<double> scores = {-1.0, 0.0, 1.25, -0.3, 2.0};
    std::vector<double> residuals(y.size()), curvatures(y.size());
    LogLinkLoss poisson(y.data(), 1.0);
    poisson.tree_targets(0, scores, residuals, curvatures, Parallelism{});
    for (size_t i = 0; i < y.size(); ++i) {
        EXPECT_EQ(bits(residuals[i]), bits(y[i] - correctly_rounded_exp(scores[i]))) << i;
        EXPECT_EQ(bits(curvatures[i]), bits(correctly_rounded_exp(scores[i]))) << i;
    }
    LogLinkLoss gamma(y.data(), 2.0);
    gamma.tree_targets(0, scores, residuals, curvatures, Parallelism{});
    for (size_t i = 1; i < y.size(); ++i) {
        const double ratio = y[i] * correctly_rounded_exp(-scores[i]);
        EXPECT_EQ(bits(residuals[i]), bits(ratio - 1.0)) << i;
        EXPECT_EQ(bits(curvatures[i]), bits(ratio)) << i;
    }
    LogLinkLoss tweedie(y.data(), 1.5);
    tweedie.tree_targets(0, scores, residuals, curvatures, Parallelism{});
    for (size_t i = 0; i < y.size(); ++i) {
        const double mu = std::exp(scores[i]);
        EXPECT_NEAR(residuals[i], y[i] / std::sqrt(mu) - std::sqrt(mu), 1e-12 * (1.0 + y[i])) << i;
        const double curvature = 0.5 * y[i] / std::sqrt(mu) + 0.5 * std::sqrt(mu);
        EXPECT_NEAR(curvatures[i], curvature, 1e-12 * (1.0 + y[i])) << i;
    }
}

// The deviance of each power: 0 at y == mu, and the textbook forms.
TEST(LogLinkLoss, DevianceOfEachPower) {
    for (double power : {1.0, 1.3, 1.5, 2.0}) {
        EXPECT_NEAR(tweedie_deviance(2.5, correctly_rounded_log(2.5), power), 0.0, 1e-15) << power;
    }
    EXPECT_NEAR(tweedie_deviance(0.0, 0.5, 1.0), 2.0 * std::exp(0.5), 1e-15);
    EXPECT_NEAR(tweedie_deviance(3.0, 0.0, 1.0), 2.0 * (3.0 * std::log(3.0) - 2.0), 1e-14);
    EXPECT_NEAR(tweedie_deviance(3.0, 0.0, 2.0), 2.0 * (-std::log(3.0) + 2.0), 1e-14);
    EXPECT_NEAR(tweedie_deviance(0.0, 0.0, 1.5), 2.0 * (1.0 / 0.5), 1e-14);
}

// The quantile loss's residuals are alpha above, alpha - 1 below and 0 at
// the score; absolute error's +-1; Huber's the residual clipped to delta.
TEST(RobustLosses, ResidualsOfEachLoss) {
    const std::vector<double> y = {1.0, 2.0, 3.0, -4.0};
    const std::vector<double> scores = {0.0, 2.0, 5.0, 0.0};
    std::vector<double> residuals(y.size()), none;
    QuantileLoss(y.data(), 0.9, false).tree_targets(0, scores, residuals, none, Parallelism{});
    EXPECT_EQ(residuals, (std::vector<double>{0.9, 0.0, 0.9 - 1.0, 0.9 - 1.0}));
    QuantileLoss(y.data(), 0.5, true).tree_targets(0, scores, residuals, none, Parallelism{});
    EXPECT_EQ(residuals, (std::vector<double>{1.0, 0.0, -1.0, -1.0}));
    HuberLoss(y.data(), 1.5).tree_targets(0, scores, residuals, none, Parallelism{});
    EXPECT_EQ(residuals, (std::vector<double>{1.0, 0.0, -1.5, -1.5}));
}

// Each leaf of a tree refitted by the quantile loss is the weighted
// quantile of y - score over the rows the tree was grown on that it holds.
TEST(QuantileLoss, LeavesBecomeTheQuantileOfTheirRowsResiduals) {
    const std::vector<double> y = {1.0, 5.0, 2.0, 9.0, 4.0, 0.0};
    const std::vector<double> scores = {0.0, 1.0, 1.0, 1.0, 0.0, 3.0};
    const std::vector<double> w = {1.0, 1.0, 2.0, 1.0, 5.0, 1.0};
    Tree tree;
    tree.nodes.resize(3);
    tree.nodes[0].is_leaf = false;
    tree.nodes[0].left = 1;
    tree.nodes[0].right = 2;
    const std::vector<int32_t> leaf_of_row = {1, 1, 2, 2, 2, 1};
    // Row 3 was not sampled: it takes no part.
    const std::vector<int32_t> rows = {5, 0, 1, 2, 4};
    QuantileLoss(y.data(), 0.5, true).refit_leaves(tree, rows, leaf_of_row.data(), scores, w.data());
    // Leaf 1: residuals -3, 1, 4 of weight 1 each: the median 1.
    EXPECT_EQ(tree.nodes[1].value, 1.0);
    // Leaf 2: residuals 1 (weight 2) and 4 (weight 5): 4.
    EXPECT_EQ(tree.nodes[2].value, 4.0);
    QuantileLoss(y.data(), 0.2, false).refit_leaves(tree, rows, leaf_of_row.data(), scores, nullptr);
    EXPECT_EQ(tree.nodes[1].value, -3.0);
    EXPECT_EQ(tree.nodes[2].value, 1.0);
}

// A loss's targets on a pool are those of one thread, bit for bit.
TEST(RegressionLosses, ThreadsGiveTheTargetsOfOneThread) {
    const size_t n = 50000;
    std::mt19937 engine(9);
    std::uniform_real_distribution<double> uniform(-3.0, 3.0);
    std::vector<double> y(n), scores(n);
    for (size_t i = 0; i < n; ++i) {
        scores[i] = uniform(engine);
        y[i] = i % 5 == 0 ? 0.0 : std::exp(uniform(engine));
    }
    WorkerPool pool(4);
    for (double power : {1.0, 1.7}) {
        LogLinkLoss loss(y.data(), power);
        std::vector<double> residuals(n), curvatures(n), threaded_residuals(n), threaded_curvatures(n);
        loss.tree_targets(0, scores, residuals, curvatures, Parallelism{});
        loss.tree_targets(0, scores, threaded_residuals, threaded_curvatures, Parallelism{&pool});
        EXPECT_EQ(residuals, threaded_residuals);
        EXPECT_EQ(curvatures, threaded_curvatures);
    }
}

}  // namespace
}  // namespace pexil

namespace pexil {
namespace {

// The selection of values of weight 1.0 finds the value the weighted form
// finds with unit weights, ties, zeros of both signs and every size.
TEST(WeightedQuantile, UnitWeightsSelectTheWeightedFormsValue) {
    std::mt19937 engine(11);
    for (size_t m : {1, 2, 3, 4, 7, 10, 64, 999}) {
        std::vector<double> values(m);
        for (double& value : values) {
            const uint32_t draw = engine() % 9;
            value = draw == 0 ? -0.0 : static_cast<double>(draw % 5) - 2.0;
        }
        for (double alpha : {0.001, 0.1, 0.25, 0.5, 0.75, 0.9, 0.999}) {
            std::vector<WeightedValue> weighted;
            for (double value : values) weighted.push_back({value, 1.0});
            std::vector<double> selected = values;
            EXPECT_EQ(bits(unit_weight_quantile(selected, alpha)), bits(weighted_quantile(weighted, alpha)))
                << m << " values, alpha " << alpha;
        }
    }
    std::vector<double> none;
    EXPECT_EQ(unit_weight_quantile(none, 0.5), 0.0);
}

}  // namespace
}  // namespace pexil
