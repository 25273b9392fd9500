#include "core/prediction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/probability.h"

namespace pexil {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Probability, ClipTakesTheCeilingFirstAndSendsNaNToIt) {
    EXPECT_EQ(clip_probability(1.0), kProbabilityCeiling);
    EXPECT_EQ(clip_probability(0.0), kProbabilityFloor);
    EXPECT_EQ(clip_probability(0.25), 0.25);
    EXPECT_EQ(clip_probability(kNaN), kProbabilityCeiling);
}

TEST(Probability, SigmoidOfZeroIsOneHalfAndExtremesAreClipped) {
    EXPECT_EQ(sigmoid_clipped(0.0), 0.5);
    EXPECT_EQ(sigmoid_clipped(1000.0), kProbabilityCeiling);
    EXPECT_EQ(sigmoid_clipped(-1000.0), kProbabilityFloor);
}

TEST(Probability, SoftmaxOfEqualScoresIsUniformAndExtremesAreClipped) {
    const double equal[] = {2.0, 2.0, 2.0, 2.0};
    double out[4];
    softmax_clipped(equal, 4, out);
    for (double p : out) EXPECT_EQ(p, 0.25);
    const double overwhelming[] = {0.0, 900.0, 0.0};
    softmax_clipped(overwhelming, 3, out);
    EXPECT_EQ(out[0], kProbabilityFloor);
    EXPECT_EQ(out[1], kProbabilityCeiling);
    EXPECT_EQ(out[2], kProbabilityFloor);
}

TEST(MostProbableClass, TiesAndNaNKeepTheEarlierColumn) {
    ScoreTable table;
    table.n_rows = 4;
    table.n_columns = 3;
    table.values = {0.2, 0.5, 0.3,   // clear winner
                    0.4, 0.2, 0.4,   // tie goes to the lowest index
                    kNaN, 0.9, 0.1,  // NaN first: nothing is greater than it
                    0.1, kNaN, 0.8}; // NaN later never replaces the best
    EXPECT_EQ(most_probable_class(table), (std::vector<int64_t>{1, 0, 0, 2}));
    ScoreTable single_column;
    single_column.n_rows = 2;
    single_column.n_columns = 1;
    single_column.values = {1.0, 1.0};
    EXPECT_EQ(most_probable_class(single_column), (std::vector<int64_t>{0, 0}));
}

PexilClassifierCore fitted_classifier(int32_t n_classes, std::vector<double> init_scores) {
    PexilClassifierCore core;
    core.fitted = true;
    core.n_features_in = 1;
    core.n_classes = n_classes;
    core.model.n_features = 1;
    core.model.n_classes = n_classes;
    core.model.init_scores = std::move(init_scores);
    return core;
}

TEST(ClassProbabilities, TwoClassesGiveOneMinusPAndP) {
    const PexilClassifierCore core = fitted_classifier(2, {0.0});
    const double row[] = {1.0};
    const FeatureMatrix X{row, 1, 1};
    const ScoreTable table = class_probabilities(core, X);
    EXPECT_EQ(table.n_columns, 2);
    EXPECT_EQ(table.values, (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(most_probable_class(table), (std::vector<int64_t>{0}));
}

TEST(ClassProbabilities, ClippedMulticlassRowsAreRenormalised) {
    const PexilClassifierCore core = fitted_classifier(3, {0.0, 900.0, 0.0});
    const double row[] = {1.0};
    const ScoreTable table = class_probabilities(core, FeatureMatrix{row, 1, 1});
    const double total = (kProbabilityFloor + kProbabilityCeiling) + kProbabilityFloor;
    EXPECT_EQ(table.values, (std::vector<double>{kProbabilityFloor / total, kProbabilityCeiling / total,
                                                 kProbabilityFloor / total}));
}

TEST(ClassProbabilities, SingleClassGivesCertainty) {
    const PexilClassifierCore core = fitted_classifier(1, {-23.0});
    const double rows[] = {1.0, 2.0};
    const ScoreTable table = class_probabilities(core, FeatureMatrix{rows, 2, 1});
    EXPECT_EQ(table.n_columns, 1);
    EXPECT_EQ(table.values, (std::vector<double>{1.0, 1.0}));
}

// Cores read from bytes may carry fields that disagree with their record.
TEST(ClassProbabilities, RecordThatDisagreesWithTheCoreIsRefused) {
    const double row[] = {1.0};
    const FeatureMatrix X{row, 1, 1};
    PexilClassifierCore wider_record = fitted_classifier(3, {0.0, 0.0, 0.0});
    wider_record.model.n_features = 5;
    EXPECT_THROW(class_probabilities(wider_record, X), std::runtime_error);
    PexilClassifierCore more_classes = fitted_classifier(3, {0.0, 0.0, 0.0});
    more_classes.model.n_classes = 4;
    EXPECT_THROW(decision_scores(more_classes, X), std::runtime_error);
    PexilClassifierCore negative = fitted_classifier(-1, {});
    EXPECT_THROW(decision_scores(negative, X), std::runtime_error);
    PexilRegressorCore regressor;
    regressor.model.n_features = 2;
    regressor.n_features_in = 1;
    EXPECT_THROW(predict_values(regressor, X), std::runtime_error);
}

TEST(ClassProbabilities, ZeroClassesGiveAnEmptyTableAndLabelZero) {
    const PexilClassifierCore core = fitted_classifier(0, {0.0});
    const double row[] = {1.0};
    const ScoreTable table = class_probabilities(core, FeatureMatrix{row, 1, 1});
    EXPECT_EQ(table.n_columns, 0);
    EXPECT_TRUE(table.values.empty());
    EXPECT_EQ(most_probable_class(table), (std::vector<int64_t>{0}));
}

}  // namespace
}  // namespace pexil
