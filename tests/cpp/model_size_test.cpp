#include "core/model_size.h"

#include <gtest/gtest.h>

#include "tree_builders.h"

namespace pexil {
namespace {

// A root with a coefficient per feature and two coefficient-free leaves.
Tree stump(int features) {
    return Tree{{split(std::vector<double>(static_cast<size_t>(features), 0.5), 0.0, 1, 2), leaf(0.0), leaf(0.0)}, 0};
}

TEST(ModelSize, UnfittedCoresReportZero) {
    PexilRegressorCore regressor;
    regressor.model.trees = {stump(3)};
    EXPECT_EQ(model_size_bytes(regressor), 0u);
    EXPECT_EQ(model_size_bytes(PexilClassifierCore{}), 0u);
}

TEST(ModelSize, RegressorWithTwoStumpsOnThreeFeatures) {
    PexilRegressorCore core;
    core.fitted = true;
    core.model.trees = {stump(3), stump(3)};
    EXPECT_EQ(model_size_bytes(core), 528u);  // 80 + 2 * (32 + 3 * 56 + 3 * 8)
}

TEST(ModelSize, ClassifierCountsInitialScoresAndReservedValues) {
    PexilClassifierCore core;
    core.fitted = true;
    core.model.init_scores = {0.1, 0.2, 0.3};
    core.model.reserved_values = {1.0};
    core.model.trees = {stump(2)};
    EXPECT_EQ(model_size_bytes(core), 136u + 8u * 4u + (32u + 3u * 56u + 2u * 8u));
}

}  // namespace
}  // namespace pexil
