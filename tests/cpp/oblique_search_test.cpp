#include "learner/oblique_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "common/random_stream.h"
#include "common/worker_pool.h"
#include "core/tree_model.h"
#include "learner/sefr_split.h"
#include "node_fixture.h"

namespace pexil {
namespace {

// Eight rows over four features whose residual's sign is that of x0 - x1:
// no single feature and no pair but {0, 1} orders the rows by it, so the
// candidate over {0, 1} is the only one that cuts them cleanly.
NodeFixture pair_node() {
    const std::vector<double> x{
        // x0    x1    x2    x3
        0.0, 1.0, 0.3, 0.9,  //
        1.0, 3.0, 0.8, 0.1,  //
        2.0, 4.0, 0.1, 0.5,  //
        3.0, 5.0, 0.6, 0.4,  //
        1.0, 0.0, 0.2, 0.8,  //
        3.0, 1.0, 0.9, 0.2,  //
        4.0, 2.0, 0.4, 0.7,  //
        5.0, 3.0, 0.5, 0.3,  //
    };
    return NodeFixture(x, 4, {-1.0, -1.0, -1.0, -1.0, 1.0, 1.0, 1.0, 1.0});
}

std::vector<double> only(const std::vector<double>& direction, const std::vector<int32_t>& subset) {
    std::vector<double> out(direction.size(), 0.0);
    for (int32_t j : subset) out[static_cast<size_t>(j)] = direction[static_cast<size_t>(j)];
    return out;
}

// The most a cut can gain on this node: the two groups of four apart.
double perfect_gain() {
    const NodeFixture node = pair_node();
    std::vector<double> x0_minus_x1(4, 0.0);
    x0_minus_x1[0] = 1.0;
    x0_minus_x1[1] = -1.0;
    const auto cut = sefr_cut(node.view(), x0_minus_x1, sefr_projections(node.view(), x0_minus_x1), 1, 0.0);
    return cut->gain;
}

TEST(SparseCandidates, TheSubsetThatSeparatesTheNodeWinsWithTheCleanCut) {
    const NodeFixture node = pair_node();
    const std::optional<std::vector<double>> direction = sefr_direction(node.view(), node.residual_mass(), 1);
    ASSERT_TRUE(direction);
    const std::vector<std::vector<double>> candidates{only(*direction, {2, 3}), only(*direction, {0, 2}),
                                                      only(*direction, {0, 1}), only(*direction, {1, 3})};
    const std::optional<SplitCandidate> best = best_sparse_candidate(node.view(), candidates, 1, 0.0, nullptr);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->coefficients, candidates[2]);
    EXPECT_EQ(best->gain, perfect_gain());
    // Every row on its side: negatives left of the threshold, positives right.
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(best->projections[i] <= best->threshold, i < 4) << i;
    // No one feature does as well (the axis search's best here).
    for (int32_t j = 0; j < 4; ++j) {
        const std::vector<std::vector<double>> single{only(*direction, {j})};
        const auto cut = best_sparse_candidate(node.view(), single, 1, 0.0, nullptr);
        EXPECT_TRUE(!cut || cut->gain < best->gain) << j;
    }
}

TEST(SparseCandidates, EqualGainsKeepTheFirstAndNoCutGivesNone) {
    const NodeFixture node = pair_node();
    const std::vector<double> direction = *sefr_direction(node.view(), node.residual_mass(), 1);
    std::vector<double> doubled = only(direction, {0, 1});
    for (double& c : doubled) c *= 2.0;  // the same order of the rows, so the same gain
    const auto best = best_sparse_candidate(node.view(), {doubled, only(direction, {0, 1})}, 1, 0.0, nullptr);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->coefficients, doubled);
    // Leaves of five rows cannot be cut from eight.
    EXPECT_FALSE(best_sparse_candidate(node.view(), {doubled}, 5, 0.0, nullptr));
}

TEST(SparseCandidates, SubsetsAreDistinctWeighedFeaturesAscendingAndRepeatable) {
    std::vector<double> direction(12, 0.0);
    for (int32_t j : {1, 2, 4, 7, 8, 11}) direction[static_cast<size_t>(j)] = 0.5 - 0.1 * j;
    RandomStream stream(7), again(7);
    const auto subsets = draw_candidate_subsets(direction, 50, 3, stream);
    ASSERT_EQ(subsets.size(), 50U);
    for (const auto& subset : subsets) {
        ASSERT_EQ(subset.size(), 3U);
        EXPECT_TRUE(std::is_sorted(subset.begin(), subset.end()));
        EXPECT_EQ(std::adjacent_find(subset.begin(), subset.end()), subset.end());
        for (int32_t j : subset) EXPECT_NE(direction[static_cast<size_t>(j)], 0.0) << j;
    }
    EXPECT_EQ(draw_candidate_subsets(direction, 50, 3, again), subsets);
    // More features asked for than weighed: every weighed one; fewer than
    // two weighed: nothing drawn, the stream untouched.
    RandomStream wide(7);
    EXPECT_EQ(draw_candidate_subsets(direction, 1, 40, wide).front(), (std::vector<int32_t>{1, 2, 4, 7, 8, 11}));
    std::vector<double> one(12, 0.0);
    one[3] = 1.0;
    RandomStream untouched(7), fresh(7);
    EXPECT_TRUE(draw_candidate_subsets(one, 5, 2, untouched).empty());
    EXPECT_EQ(untouched.next(), fresh.next());
}

// The sparse sum is the value traversal computes, rows with an infinite or
// missing value outside the candidate's terms included (0 * inf is NaN).
TEST(SparseCandidates, ProjectionsAreTheValuesTraversalRoutesBy) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::mt19937 random(3);
    std::uniform_real_distribution<double> value(-4.0, 4.0);
    std::vector<double> x(40 * 5);
    for (double& v : x) v = value(random);
    x[3 * 5 + 4] = inf;
    x[9 * 5 + 0] = nan;
    x[17 * 5 + 2] = -inf;
    const NodeFixture node(x, 5, std::vector<double>(40, 1.0));
    const std::vector<uint8_t> nonfinite = rows_with_nonfinite_values(x.data(), 40, 5);
    EXPECT_EQ(std::count(nonfinite.begin(), nonfinite.end(), uint8_t{1}), 3);
    const std::vector<double> coefficients{0.0, 0.75, -1.5, 0.0, 0.0};
    for (const uint8_t* marks : {static_cast<const uint8_t*>(nullptr), nonfinite.data()}) {
        const ScratchVector<double> projections = sparse_projections(node.view(), coefficients, {1, 2}, marks);
        for (int32_t i = 0; i < 40; ++i) {
            const double expected = split_projection(coefficients, -1, x.data() + i * 5, 5);
            const double got = projections[static_cast<size_t>(i)];
            EXPECT_TRUE(got == expected || (std::isnan(got) && std::isnan(expected))) << i;
        }
    }
}

// Twelve rows over ten columns of equal span, so that a term's strength is
// its weight's magnitude.
NodeFixture twelve_rows() {
    std::vector<double> x(12 * 10);
    for (size_t k = 0; k < x.size(); ++k) x[k] = static_cast<double>((k * 7) % 12) / 11.0;
    return NodeFixture(x, 10, std::vector<double>(12, 1.0));
}

TEST(DenseGuard, CapsTheTermsAtTheRowsPerTermOrDropsTheDirection) {
    const NodeFixture node = twelve_rows();
    std::vector<double> direction(10, 0.1);
    direction[2] = 0.8;
    direction[4] = -1.0;
    direction[6] = 0.7;
    direction[9] = 0.9;
    const auto keeping = [&direction](std::vector<int32_t> features) {
        std::vector<double> kept(10, 0.0);
        for (int32_t j : features) kept[static_cast<size_t>(j)] = direction[static_cast<size_t>(j)];
        return kept;
    };
    struct Case {
        int32_t rows_per_term;
        std::optional<std::vector<double>> expected;
    };
    const std::vector<Case> cases{
        {0, direction},               // no guard
        {1, direction},               // room for all ten terms
        {4, keeping({4, 9, 2})},      // three, the strongest
        {6, keeping({4, 9})},         // two
        {7, std::nullopt},            // one would be an axis cut: none
    };
    for (const Case& c : cases) {
        EXPECT_EQ(guarded_dense_direction(node.view(), direction, c.rows_per_term), c.expected) << c.rows_per_term;
    }
}

// Too few rows for the terms: a term must stand above the noise the median
// term stands for, whatever room the cap leaves.
TEST(DenseGuard, KeepsOnlyTermsWellAboveTheMedianStrength) {
    const NodeFixture node = twelve_rows();
    std::vector<double> direction(10, 0.1);
    direction[3] = -1.0;
    direction[7] = 0.9;
    direction[5] = 0.55;  // below six times the median 0.1
    // 12 rows at 2 per term leave room for 6 terms of the 10.
    const std::vector<double> kept = *guarded_dense_direction(node.view(), direction, 2);
    std::vector<double> expected(10, 0.0);
    expected[3] = -1.0;
    expected[7] = 0.9;
    EXPECT_EQ(kept, expected);
    direction[7] = 0.5;
    EXPECT_FALSE(guarded_dense_direction(node.view(), direction, 2));
    // Room for every term: the direction as it is.
    EXPECT_EQ(*guarded_dense_direction(node.view(), direction, 1), direction);
}

// Candidates on the pool's threads, a candidate each, give the one-thread
// result.
TEST(SparseCandidates, ThreadsGiveTheOneThreadCandidate) {
    std::mt19937 random(11);
    std::normal_distribution<double> value;
    const int32_t m = 3000, d = 10;
    std::vector<double> x(static_cast<size_t>(m) * d);
    for (double& v : x) v = value(random);
    std::vector<double> g(static_cast<size_t>(m));
    for (int32_t i = 0; i < m; ++i) g[i] = x[i * d + 2] - 0.7 * x[i * d + 5] + 0.3 * value(random);
    const NodeFixture node(x, d, g);
    const std::vector<double> direction = *sefr_direction(node.view(), node.residual_mass(), 1);
    RandomStream stream(5);
    std::vector<std::vector<double>> candidates;
    for (const auto& subset : draw_candidate_subsets(direction, 24, 2, stream)) {
        candidates.push_back(candidate_coefficients(node.view(), direction, subset, SparseWeights::random_sign,
                                                    stream));
    }
    const std::vector<uint8_t> nonfinite = rows_with_nonfinite_values(x.data(), m, d);
    const auto alone = best_sparse_candidate(node.view(), candidates, 10, 0.5, nonfinite.data());
    ASSERT_TRUE(alone);
    for (int32_t threads : {2, 3, 7}) {
        WorkerPool pool(threads);
        NodeView view = node.view();
        view.parallelism = Parallelism{&pool};
        const auto threaded = best_sparse_candidate(view, candidates, 10, 0.5, nonfinite.data());
        ASSERT_TRUE(threaded);
        EXPECT_EQ(threaded->coefficients, alone->coefficients) << threads;
        EXPECT_EQ(threaded->gain, alone->gain) << threads;
        EXPECT_EQ(threaded->threshold, alone->threshold) << threads;
    }
}

// What a candidate must beat (the full direction's gain) only drops
// candidates that would lose: the winner is the one found from zero while
// its gain is strictly above the bar, none once it is not, the first of
// equal gains still winning when they fall in different threads' shares.
TEST(SparseCandidates, AGainToBeatDropsOnlyCandidatesThatWouldLose) {
    std::mt19937 random(13);
    std::normal_distribution<double> value;
    const int32_t m = 2500, d = 8;
    std::vector<double> x(static_cast<size_t>(m) * d);
    for (double& v : x) v = value(random);
    std::vector<double> g(static_cast<size_t>(m));
    for (int32_t i = 0; i < m; ++i) g[i] = x[i * d + 1] + 0.8 * x[i * d + 6] + 0.5 * value(random);
    const NodeFixture node(x, d, g);
    const std::vector<double> direction = *sefr_direction(node.view(), node.residual_mass(), 1);
    RandomStream stream(9);
    std::vector<std::vector<double>> candidates;
    for (const auto& subset : draw_candidate_subsets(direction, 11, 2, stream)) {
        candidates.push_back(candidate_coefficients(node.view(), direction, subset, SparseWeights::sefr, stream));
    }
    // The winner twice over, the copy scaled (the same order, the same
    // gain) and last: the first of the two must still win.
    const auto from_zero = best_sparse_candidate(node.view(), candidates, 10, 0.0, nullptr);
    ASSERT_TRUE(from_zero);
    std::vector<double> scaled = from_zero->coefficients;
    for (double& c : scaled) c *= 2.0;
    candidates.push_back(scaled);
    const double best = from_zero->gain;
    const double below = std::nextafter(best, 0.0);
    for (int32_t threads : {1, 2, 3, 12}) {
        WorkerPool pool(threads);
        NodeView view = node.view();
        view.parallelism = Parallelism{threads > 1 ? &pool : nullptr};
        for (double gain_to_beat : {0.0, 0.5 * best, below, best, 2.0 * best}) {
            const auto found = best_sparse_candidate(view, candidates, 10, 0.0, nullptr, gain_to_beat);
            ASSERT_EQ(found.has_value(), best > gain_to_beat) << threads << " threads, beat " << gain_to_beat;
            if (!found) continue;
            EXPECT_EQ(found->coefficients, from_zero->coefficients) << threads << " threads, beat " << gain_to_beat;
            EXPECT_EQ(found->gain, best);
            EXPECT_EQ(found->threshold, from_zero->threshold);
        }
    }
}

// Candidates of one thread's share are projected together, in one pass
// over the rows, where they have the same count of terms and are not axis
// splits; the others alone. Against each candidate's own projections and
// cut: candidates of two and three terms, an axis split, rows holding NaN
// and infinities (summed densely), the winner taken out round after round
// so that several members of a group have to win.
TEST(SparseCandidates, CandidatesProjectedTogetherScoreAsEachAlone) {
    std::mt19937 random(17);
    std::normal_distribution<double> value;
    const int32_t m = 900, d = 7;
    std::vector<double> x(static_cast<size_t>(m) * d);
    for (double& v : x) v = value(random);
    std::vector<double> g(static_cast<size_t>(m));
    for (int32_t i = 0; i < m; ++i) g[i] = x[i * d + 3] - 0.6 * x[i * d + 4] + 0.4 * value(random);
    // Every 20th row holds a NaN or an infinity, in one feature or another.
    const double nonfinite_values[] = {std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity()};
    for (int32_t i = 0; i < m; i += 20) x[static_cast<size_t>(i * d + (i / 20) % d)] = nonfinite_values[i % 3];
    const NodeFixture node(x, d, g);
    const std::vector<uint8_t> nonfinite = rows_with_nonfinite_values(x.data(), m, d);
    std::vector<std::vector<double>> candidates;
    for (int c = 0; c < 9; ++c) {
        std::vector<double> coefficients(d, 0.0);
        const int32_t n_terms = c % 3 == 2 ? 3 : 2;
        for (int32_t t = 0; t < n_terms; ++t) coefficients[static_cast<size_t>((c + 2 * t) % d)] = value(random);
        candidates.push_back(coefficients);
    }
    std::vector<double> axis(d, 0.0);
    axis[3] = 1.0;
    candidates.insert(candidates.begin() + 4, axis);
    const auto alone_gain = [&](const std::vector<double>& coefficients) {
        std::vector<int32_t> terms;
        for (int32_t j = 0; j < d; ++j) {
            if (coefficients[static_cast<size_t>(j)] != 0.0) terms.push_back(j);
        }
        const auto cut = sefr_cut(node.view(), coefficients,
                                  sparse_projections(node.view(), coefficients, terms, nonfinite.data()), 10, 0.0);
        return cut ? cut->gain : 0.0;
    };
    for (int round = 0; round < 4; ++round) {
        size_t expected = 0;
        for (size_t c = 1; c < candidates.size(); ++c) {
            if (alone_gain(candidates[c]) > alone_gain(candidates[expected])) expected = c;
        }
        const auto together = best_sparse_candidate(node.view(), candidates, 10, 0.0, nonfinite.data());
        ASSERT_TRUE(together);
        EXPECT_EQ(together->coefficients, candidates[expected]) << "round " << round;
        EXPECT_EQ(together->gain, alone_gain(candidates[expected])) << "round " << round;
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(expected));
    }
}

}  // namespace
}  // namespace pexil
