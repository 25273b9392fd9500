#include "core/prediction.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/probability.h"

namespace pexil {

namespace {

// A core read from bytes holds its own width and class count beside the
// record's. Evaluating with a record wider than the input, or filling a table
// narrower than the record, would read or write out of bounds.
void require_record_width(int32_t record_features, int32_t n_features_in) {
    if (record_features != n_features_in) {
        throw std::runtime_error("model record does not match the core's feature count");
    }
}

void require_record_classes(const PexilClassifierCore& core) {
    if (core.n_classes < 0 || (core.n_classes != 2 && core.model.n_classes != core.n_classes)) {
        throw std::runtime_error("model record does not match the core's class count");
    }
}

bool is_two_class(const PexilClassifierCore& core) { return core.n_classes == 2; }

// The core's own layout when it fits the record; a core assembled without one
// (as tests do) gets one laid out for this call.
template <typename Core>
std::shared_ptr<const FlatForest> layout_of(const Core& core, const ScorePlan& plan) {
    if (core.layout && core.layout->describes(plan.trees, plan.n_features, plan.columns)) return core.layout;
    return std::make_shared<const FlatForest>(score_layout(plan, core.model.trees));
}

}  // namespace

ScorePlan score_plan(const PexilRegressorCore& core) { return score_plan(core.model); }

ScorePlan score_plan(const PexilClassifierCore& core) { return score_plan(core.model, core.n_classes); }

FlatForest score_layout(const PexilRegressorCore& core) { return score_layout(score_plan(core), core.model.trees); }

FlatForest score_layout(const PexilClassifierCore& core) { return score_layout(score_plan(core), core.model.trees); }

void install_fitted_model(PexilRegressorCore& core, RegressorModel model, int32_t n_features_in) {
    auto layout = std::make_shared<const FlatForest>(score_layout(score_plan(model), model.trees));
    core.model = std::move(model);
    core.layout = std::move(layout);
    core.n_features_in = n_features_in;
    core.fitted = true;
}

void install_fitted_model(PexilClassifierCore& core, ClassifierModel model, int32_t n_features_in,
                          int32_t n_classes) {
    auto layout = std::make_shared<const FlatForest>(score_layout(score_plan(model, n_classes), model.trees));
    core.model = std::move(model);
    core.layout = std::move(layout);
    core.n_features_in = n_features_in;
    core.n_classes = n_classes;
    core.fitted = true;
}

void require_fitted(bool fitted) {
    if (!fitted) throw std::runtime_error("Model is not fitted");
}

void require_feature_count(const FeatureMatrix& X, int32_t n_features_in) {
    if (X.n_features != n_features_in) {
        throw std::invalid_argument("X has incorrect number of features");
    }
}

CoreScoring scoring_of(const PexilRegressorCore& core) {
    require_record_width(core.model.n_features, core.n_features_in);
    CoreScoring scoring{score_plan(core), nullptr, false};
    scoring.layout = layout_of(core, scoring.plan);
    return scoring;
}

CoreScoring scoring_of(const PexilClassifierCore& core) {
    require_record_width(core.model.n_features, core.n_features_in);
    require_record_classes(core);
    CoreScoring scoring{score_plan(core), nullptr, is_two_class(core)};
    scoring.layout = layout_of(core, scoring.plan);
    return scoring;
}

ScoreTable decision_scores(const CoreScoring& scoring, const FeatureMatrix& X, const StopRequest& stop_requested,
                           const Parallelism& parallelism) {
    ScoreTable table;
    table.n_rows = X.n_rows;
    table.n_columns = scoring.plan.columns;
    table.one_dimensional = scoring.two_class;
    table.values = raw_scores(scoring.plan, *scoring.layout, X.data, X.n_rows, stop_requested, parallelism);
    return table;
}

std::vector<double> predict_values(const PexilRegressorCore& core, const FeatureMatrix& X,
                                   const StopRequest& stop_requested, const Parallelism& parallelism) {
    return decision_scores(scoring_of(core), X, stop_requested, parallelism).values;
}

ScoreTable decision_scores(const PexilClassifierCore& core, const FeatureMatrix& X,
                           const StopRequest& stop_requested, const Parallelism& parallelism) {
    return decision_scores(scoring_of(core), X, stop_requested, parallelism);
}

namespace {

constexpr size_t kProbabilityGroup = static_cast<size_t>(kRowsBetweenStopChecks);

// body(first, count) for each group of kProbabilityGroup rows of n, asking
// stop_requested before every group but the first; with a pool, runs of
// groups go to its threads (each row's probabilities are its own).
template <typename Body>
void for_row_groups(size_t n, const StopRequest& stop_requested, const Parallelism& parallelism, Body body) {
    const int64_t groups = static_cast<int64_t>((n + kProbabilityGroup - 1) / kProbabilityGroup);
    parallelism.for_balanced_ranges(groups, 1, [&](int64_t first_group, int64_t end_group) {
        for (int64_t group = first_group; group < end_group; ++group) {
            const size_t first = static_cast<size_t>(group) * kProbabilityGroup;
            stop_prediction_if_requested(stop_requested, static_cast<int64_t>(first));
            body(first, std::min(kProbabilityGroup, n - first));
        }
    });
}

}  // namespace

ScoreTable probabilities_of(const ScoreTable& scores, const StopRequest& stop_requested,
                           const Parallelism& parallelism) {
    ScoreTable table;
    table.n_rows = scores.n_rows;
    const size_t n = static_cast<size_t>(table.n_rows);
    if (scores.one_dimensional) {
        table.n_columns = 2;
        std::vector<double> p(n);
        for_row_groups(n, stop_requested, parallelism, [&](size_t first, size_t count) {
            sigmoid_clipped(scores.values.data() + first, count, p.data() + first);
        });
        table.values.resize(n * 2);
        for (size_t i = 0; i < n; ++i) {
            table.values[2 * i] = 1.0 - p[i];
            table.values[2 * i + 1] = p[i];
        }
        return table;
    }
    // Clip each probability, then renormalise so that every row sums to 1.
    const int32_t k = scores.n_columns;
    const size_t columns = static_cast<size_t>(k);
    table.n_columns = k;
    table.values.resize(scores.values.size());
    for_row_groups(n, stop_requested, parallelism, [&](size_t first, size_t count) {
        softmax_clipped_rows(scores.values.data() + first * columns, count, k, table.values.data() + first * columns);
        for (size_t i = first; i < first + count; ++i) {
            double* row = table.values.data() + i * columns;
            double total = 0.0;
            for (int32_t c = 0; c < k; ++c) total = total + row[c];
            for (int32_t c = 0; c < k; ++c) row[c] = row[c] / total;
        }
    });
    return table;
}

ScoreTable class_probabilities(const PexilClassifierCore& core, const FeatureMatrix& X,
                               const StopRequest& stop_requested, const Parallelism& parallelism) {
    return class_probabilities(scoring_of(core), X, stop_requested, parallelism);
}

ScoreTable class_probabilities(const CoreScoring& scoring, const FeatureMatrix& X,
                               const StopRequest& stop_requested, const Parallelism& parallelism) {
    return probabilities_of(decision_scores(scoring, X, stop_requested, parallelism), stop_requested, parallelism);
}

std::vector<int64_t> most_probable_class(const ScoreTable& probabilities) {
    std::vector<int64_t> labels(static_cast<size_t>(probabilities.n_rows), 0);
    const size_t columns = static_cast<size_t>(probabilities.n_columns);
    if (columns < 2) return labels;
    for (size_t i = 0; i < labels.size(); ++i) {
        const double* row = probabilities.values.data() + i * columns;
        size_t best = 0;
        for (size_t c = 1; c < columns; ++c) {
            if (row[c] > row[best]) best = c;
        }
        labels[i] = static_cast<int64_t>(best);
    }
    return labels;
}

}  // namespace pexil
