#include "learner/split_policy.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "learner/axis_split.h"
#include "learner/sefr_split.h"
#include "node_fixture.h"

namespace pexil {
namespace {

// Feature 0 separates the residual signs; feature 1 pulls the SEFR direction
// off, so the axis cut on feature 0 has twice the SEFR gain.
NodeFixture axis_beats_sefr_node() {
    return NodeFixture({1, 0, 2, 0, 3, 1, 3.1, 0, 4, 1, 5, 1}, 2, {-1, -1, -1, 1, 1, 1});
}

TreeSettings settings_for(SplitMode mode) {
    TreeSettings settings;
    settings.split_mode = mode;
    settings.min_samples_leaf = 1;
    settings.reg_lambda = 0.0;
    return settings;
}

std::optional<SplitCandidate> choose(const NodeFixture& node, SplitMode mode, RandomStream& stream) {
    return choose_split(node.view(), node.residual_mass(), settings_for(mode), stream);
}

bool draws_nothing_more(RandomStream& stream, int32_t random_state) {
    RandomStream fresh(random_state);
    return stream.next() == fresh.next();
}

TEST(SampleFeatures, TakesTheFloorOfTheSquareRootOfShuffledFeatures) {
    const std::pair<int32_t, size_t> cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 2},
                                                {9, 3}, {100, 10}, {0, 0}};
    for (const auto& [d, expected] : cases) {
        RandomStream stream(5);
        RandomStream reference(5);
        std::vector<int32_t> shuffled(static_cast<size_t>(d));
        std::iota(shuffled.begin(), shuffled.end(), 0);
        shuffle_indices(shuffled, reference);
        const std::vector<int32_t> features = sample_features(d, stream);
        ASSERT_EQ(features.size(), expected) << d;
        EXPECT_TRUE(std::equal(features.begin(), features.end(), shuffled.begin())) << d;
        EXPECT_EQ(stream.next(), reference.next()) << d;  // one full shuffle of d
    }
}

TEST(ChooseSplit, EachModeChoosesAsItsRuleSays) {
    const NodeFixture node = axis_beats_sefr_node();
    const auto sefr = sefr_candidate(node.view(), node.residual_mass(), 1, 0.0);
    const auto axis = axis_candidate(node.view(), {0, 1}, 1, 0.0);
    ASSERT_TRUE(sefr && axis);
    ASSERT_GT(axis->gain, sefr->gain);

    const std::pair<SplitMode, double> cases[] = {
        {SplitMode::sefr_only, sefr->gain},
        {SplitMode::axis_fallback, sefr->gain},  // never searches when SEFR splits
        {SplitMode::hybrid, axis->gain},
    };
    for (const auto& [mode, expected_gain] : cases) {
        RandomStream stream(1);
        const auto chosen = choose(node, mode, stream);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->gain, expected_gain) << static_cast<int>(mode);
    }
}

TEST(ChooseSplit, HybridSampledSearchesOnlyTheSampledFeature) {
    // Feature 1 alone cannot beat SEFR; whichever feature a seed samples, the
    // result is the better of SEFR and that feature's cut.
    const NodeFixture node = axis_beats_sefr_node();
    for (int32_t seed = 0; seed < 8; ++seed) {
        RandomStream stream(seed);
        RandomStream sampler(seed);
        const std::vector<int32_t> features = sample_features(2, sampler);
        const auto sefr = sefr_candidate(node.view(), node.residual_mass(), 1, 0.0);
        const auto axis = axis_candidate(node.view(), features, 1, 0.0);
        const double expected = axis && axis->gain > sefr->gain ? axis->gain : sefr->gain;
        EXPECT_EQ(choose(node, SplitMode::hybrid_sampled, stream)->gain, expected) << seed;
    }
}

TEST(ChooseSplit, EqualGainKeepsTheObliqueSplit) {
    // One feature, rows already in ascending order: the SEFR projection is a
    // positive multiple of the feature, so both searches find the same cut
    // with bit-identical sums and gains.
    const NodeFixture node({1.0, 2.0, 3.0, 4.0, 5.0, 6.0}, 1, {-1, -2, -1, 2, 1, 3});
    const auto sefr = sefr_candidate(node.view(), node.residual_mass(), 1, 0.0);
    const auto axis = axis_candidate(node.view(), {0}, 1, 0.0);
    ASSERT_TRUE(sefr && axis);
    ASSERT_EQ(sefr->gain, axis->gain);
    ASSERT_NE(sefr->coefficients[0], 1.0);
    for (SplitMode mode : {SplitMode::hybrid, SplitMode::hybrid_sampled}) {
        RandomStream stream(0);
        EXPECT_EQ(choose(node, mode, stream)->coefficients, sefr->coefficients);
    }
}

TEST(ChooseSplit, WithoutASefrCandidateOnlyAxisModesSplit) {
    // Positive rows weigh nothing: SEFR fails inside, the axis search still
    // sees the weighted negative rows against the zero-weight ones.
    const NodeFixture node({1.0, 2.0, 3.0, 4.0, 5.0, 6.0}, 1, {-1, -4, -1, 2, 1, 3},
                           {1, 1, 1, 0, 0, 0});
    RandomStream stream(0);
    EXPECT_FALSE(choose(node, SplitMode::sefr_only, stream));
    for (SplitMode mode : {SplitMode::axis_fallback, SplitMode::hybrid, SplitMode::hybrid_sampled}) {
        const auto chosen = choose(node, mode, stream);
        ASSERT_TRUE(chosen) << static_cast<int>(mode);
        EXPECT_EQ(chosen->coefficients, std::vector<double>{1.0});
    }
}

TEST(ChooseSplit, OnlyHybridSampledDrawsAndItDrawsEvenForATinyNode) {
    // One row of five features: too small for any scan.
    const NodeFixture tiny({1, 2, 3, 4, 5}, 5, {1.0});
    for (SplitMode mode : {SplitMode::sefr_only, SplitMode::axis_fallback, SplitMode::hybrid}) {
        RandomStream stream(4);
        EXPECT_FALSE(choose(tiny, mode, stream));
        EXPECT_TRUE(draws_nothing_more(stream, 4)) << static_cast<int>(mode);
    }
    RandomStream stream(4);
    RandomStream reference(4);
    sample_features(5, reference);
    EXPECT_FALSE(choose(tiny, SplitMode::hybrid_sampled, stream));
    EXPECT_EQ(stream.next(), reference.next());
}

}  // namespace
}  // namespace pexil
