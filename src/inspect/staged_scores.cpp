#include "inspect/staged_scores.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/prediction.h"

namespace pexil {

namespace {

// The checks prediction makes before it evaluates a record.
void require_evaluable(bool fitted, int32_t record_features, int32_t n_features_in,
                       const FeatureMatrix& X) {
    require_fitted(fitted);
    if (record_features != n_features_in) {
        throw std::runtime_error("model record does not match the core's feature count");
    }
    require_feature_count(X, n_features_in);
}

}  // namespace

StagedScores::StagedScores(std::vector<Tree> trees, int32_t n_features, int32_t n_rows,
                           int32_t n_columns, const std::vector<double>& initial_scores,
                           double factor, int32_t trees_per_stage)
    : trees_(std::move(trees)),
      n_features_(n_features),
      n_columns_(n_columns),
      factor_(factor),
      trees_per_stage_(std::max(trees_per_stage, 1)),
      scores_(static_cast<size_t>(n_rows) * static_cast<size_t>(n_columns)) {
    for (size_t i = 0; i < static_cast<size_t>(n_rows); ++i) {
        std::copy(initial_scores.begin(), initial_scores.end(),
                  scores_.begin() + static_cast<std::ptrdiff_t>(i * static_cast<size_t>(n_columns)));
    }
}

StagedScores StagedScores::of_regressor(const PexilRegressorCore& core, const FeatureMatrix& X) {
    require_evaluable(core.fitted, core.model.n_features, core.n_features_in, X);
    const RegressorModel& model = core.model;
    return StagedScores(model.trees, model.n_features, X.n_rows, 1, {model.base_score},
                        model.learning_rate, 1);
}

// Mirrors decision_scores: two classes take one column and every tree with
// the learning rate; otherwise K columns, whole rounds of K trees only, and
// the factor class_scale * learning_rate formed once.
StagedScores StagedScores::of_classifier(const PexilClassifierCore& core, const FeatureMatrix& X) {
    require_evaluable(core.fitted, core.model.n_features, core.n_features_in, X);
    const ClassifierModel& model = core.model;
    if (core.n_classes < 0 || (core.n_classes != 2 && model.n_classes != core.n_classes)) {
        throw std::runtime_error("model record does not match the core's class count");
    }
    if (core.n_classes == 2) {
        const double start = model.init_scores.empty() ? 0.0 : model.init_scores[0];
        return StagedScores(model.trees, model.n_features, X.n_rows, 1, {start},
                            model.learning_rate, model.trees_per_round);
    }
    const int32_t k_classes = core.n_classes;
    std::vector<double> initial(static_cast<size_t>(k_classes), 0.0);
    for (size_t k = 0; k < initial.size() && k < model.init_scores.size(); ++k) {
        initial[k] = model.init_scores[k];
    }
    std::vector<Tree> trees;
    if (k_classes > 0) {
        const size_t whole_rounds = model.trees.size() / static_cast<size_t>(k_classes);
        trees.assign(model.trees.begin(),
                     model.trees.begin() +
                         static_cast<std::ptrdiff_t>(whole_rounds * static_cast<size_t>(k_classes)));
    }
    return StagedScores(std::move(trees), model.n_features, X.n_rows, k_classes, initial,
                        model.class_scale * model.learning_rate, k_classes);
}

int32_t StagedScores::n_stages() const {
    const size_t per_stage = static_cast<size_t>(trees_per_stage_);
    return static_cast<int32_t>((trees_.size() + per_stage - 1) / per_stage);
}

void StagedScores::advance(const FeatureMatrix& X) {
    if (finished()) return;
    if (X.n_features != n_features_ ||
        scores_.size() != static_cast<size_t>(X.n_rows) * static_cast<size_t>(n_columns_)) {
        throw std::invalid_argument("X differs from the rows the stages were made for");
    }
    const size_t first = static_cast<size_t>(stages_done_) * static_cast<size_t>(trees_per_stage_);
    const size_t end = std::min(trees_.size(), first + static_cast<size_t>(trees_per_stage_));
    const size_t stride = static_cast<size_t>(n_columns_);
    for (size_t t = first; t < end; ++t) {
        // Tree t of a K-column model belongs to class t mod K (one tree per class per round).
        trees_[t].accumulate(X.data, X.n_rows, X.n_features, factor_, scores_.data() + t % stride,
                             stride);
    }
    ++stages_done_;
}

std::vector<double> probabilities_of_scores(const std::vector<double>& scores, int32_t n_rows,
                                            int32_t n_columns, bool two_class) {
    ScoreTable table;
    table.values = scores;
    table.n_rows = n_rows;
    table.n_columns = two_class ? 1 : n_columns;
    table.one_dimensional = two_class;
    return probabilities_of(table).values;
}

}  // namespace pexil
