#include "boosting/booster.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "boosting/fit_checks.h"
#include "boosting/losses.h"
#include "boosting/regression_losses.h"
#include "boosting/stop_tracker.h"
#include "common/random_stream.h"
#include "common/scratch_memory.h"
#include "core/flat_forest.h"
#include "core/score_plan.h"
#include "learner/grow_tree.h"

namespace pexil {

namespace {

// Fewest rows a thread takes in the round loop's passes over the rows.
constexpr int64_t kRowsPerThread = 8192;

// scores[i * stride] += factor * (value of row i's leaf), as prediction adds
// a tree's output.
void add_leaf_values(const Tree& tree, const std::vector<int32_t>& leaf_of_row, double factor,
                     double* scores, size_t stride, const Parallelism& parallelism) {
    parallelism.for_ranges(static_cast<int64_t>(leaf_of_row.size()), kRowsPerThread, [&](int64_t first, int64_t end) {
        for (int64_t i = first; i < end; ++i) {
            double& score = scores[static_cast<size_t>(i) * stride];
            score = tree.nodes[static_cast<size_t>(leaf_of_row[static_cast<size_t>(i)])].value * factor + score;
        }
    });
}

// Points the learner at the rows' curvature inputs for the loss's kind of
// curvature this tree.
void point_at_curvature(GrowthInputs& inputs, RowCurvature::Kind kind, std::vector<double>& values) {
    inputs.regression = kind == RowCurvature::Kind::unit;
    inputs.probabilities = kind == RowCurvature::Kind::of_probability ? values.data() : nullptr;
    inputs.curvatures = kind == RowCurvature::Kind::given ? values.data() : nullptr;
}

// Reservation is only a hint: a large n_estimators meant to be cut short by
// early stopping or the time limit must not allocate every tree up front.
constexpr int64_t kMaxReservedTrees = 4096;

// What the round loop reads; everything is borrowed.
template <typename Target>
struct BoostingData {
    const FeatureMatrix& X;
    const std::vector<double>& weights;
    const std::optional<ValidationSet<Target>>& validation;
};

// The residuals of some trees of a round, as the learner reads them: set s
// is the residuals of the round's tree first_tree + s.
template <typename Loss>
class RoundResiduals final : public ResidualSets {
public:
    RoundResiduals(const Loss& loss, size_t first_tree, size_t n_trees)
        : loss_(loss), first_tree_(first_tree), n_trees_(n_trees) {}
    int32_t count() const override { return static_cast<int32_t>(n_trees_); }
    void fill(int32_t first, int32_t n, double* const* out) const override {
        loss_.round_residuals(first_tree_, n_trees_, static_cast<size_t>(first), static_cast<size_t>(n), out);
    }

private:
    const Loss& loss_;
    size_t first_tree_;
    size_t n_trees_;
};

// The round loop of every loss. The training and validation scores are
// those prediction gives, by the record's score plan: rows start from its
// initial scores, and each round grows trees_per_round trees, the one for
// score column t fitted to loss.tree_targets(t) and added to column t times
// the plan's factor; then the validation loss (or else the time limit)
// decides whether to stop. Fills the model's trees, val_losses and
// best_iteration.
template <typename Model, typename Loss, typename Target>
void boost_rounds(Model& model, Loss& loss, const ScorePlan& plan, const BoostingData<Target>& data,
                  const FitControls& controls, const HyperParams& params, StopTracker& tracker) {
    const std::vector<double>& initial_scores = plan.initial_scores;
    const double factor = plan.factor;
    // The learner's working arrays are the same sizes tree after tree: their
    // blocks are kept for the whole fit instead of mapped afresh each time.
    const ScratchReuse reuse_working_arrays;
    std::vector<Tree>& trees = model.trees;
    const FeatureMatrix& X = data.X;
    const size_t n = static_cast<size_t>(X.n_rows);
    const int32_t per_round = loss.trees_per_round();
    const size_t k = static_cast<size_t>(per_round);
    const bool validating = data.validation.has_value() && data.validation->active();
    const size_t n_validation = validating ? static_cast<size_t>(data.validation->features.n_rows) : 0;
    trees.reserve(static_cast<size_t>(
        std::min(static_cast<int64_t>(params.n_estimators) * per_round, kMaxReservedTrees)));

    // Row-major, k scores per row, each row starting from the initial scores.
    std::vector<double> scores(n * k);
    for (size_t i = 0; i < n; ++i) std::copy(initial_scores.begin(), initial_scores.end(), scores.begin() + i * k);
    std::vector<double> validation_scores(n_validation * k);
    for (size_t j = 0; j < n_validation; ++j) {
        std::copy(initial_scores.begin(), initial_scores.end(), validation_scores.begin() + j * k);
    }

    std::vector<double> residuals(n);
    // Each row's probability or curvature, as the loss's kind of curvature
    // has it (none when that is 1.0 for every row).
    std::vector<double> curvature_values(Loss::kRegression ? 0 : n);
    GrowthInputs inputs;
    inputs.features = X.data;
    inputs.n_features = X.n_features;
    inputs.residuals = residuals.data();
    // A fit without sample weights has every weight 1.0: the learner is
    // told so by getting none, and reads none.
    const bool weights_are_one =
        std::all_of(data.weights.begin(), data.weights.end(), [](double weight) { return weight == 1.0; });
    inputs.weights = weights_are_one ? nullptr : data.weights.data();
    point_at_curvature(inputs, loss.curvature_kind(), curvature_values);
    inputs.settings = tree_settings(params, controls.oblique_search);
    inputs.parallelism = controls.parallelism;
    // Read once for the fit: the matrix never changes, and a sparse
    // candidate's projections need to know which rows it may sum sparsely.
    const std::vector<uint8_t> row_has_nonfinite =
        controls.oblique_search.sparse_candidates > 0
            ? rows_with_nonfinite_values(X.data, X.n_rows, X.n_features)
            : std::vector<uint8_t>{};
    inputs.row_has_nonfinite = row_has_nonfinite.empty() ? nullptr : row_has_nonfinite.data();
    // All zeros constrain nothing: the learner is given none, and grows the
    // trees of an unconstrained fit bit for bit.
    if (!controls.monotone.direction.empty()) check_monotone_constraints(controls.monotone, X.n_features);
    inputs.monotone = controls.monotone.any() ? &controls.monotone : nullptr;
    RandomStream stream(params.random_state);
    // The training matrix never changes during the fit: its columns are
    // sorted once, for the node orders of the axis search and the feature
    // ranges of the SEFR search of every tree.
    const SortedColumns sorted_columns(X.data, X.n_rows, X.n_features, controls.parallelism);
    inputs.sorted_columns = &sorted_columns;
    // Without row subsampling every training row is grown, and the learner
    // reports the leaf it put each in: the leaf the tree routes it to, so the
    // training scores are updated without walking the tree again.
    // A loss whose leaves are refitted from their rows reads them there too.
    const bool every_row_grown = row_sample_keeps_every_row(params.subsample);
    const bool leaves_reported = every_row_grown || Loss::kLeavesFromRows;
    std::vector<int32_t> leaf_of_row(leaves_reported ? n : 0);
    inputs.leaf_of_row = leaves_reported ? leaf_of_row.data() : nullptr;
    TreeGrower grower(inputs);
    const size_t roots_together = static_cast<size_t>(std::max(grower.roots_searched_together(), 1));

    for (int32_t round = 1; round <= params.n_estimators; ++round) {
        loss.start_round(scores, controls.parallelism);
        const std::vector<int32_t> sample = draw_row_sample(X.n_rows, params.subsample, stream);
        // The round's trees share their rows: their roots' SEFR directions
        // and projections are found a few trees at a time, each row read
        // once for all of them (none when the rows are a subsample).
        std::vector<KnownRoot> roots;
        for (size_t t = 0; t < k; ++t) {
            stop_if_requested(controls.hooks);
            if constexpr (Loss::kRoundResidualsKnown) {
                if (roots_together > 1 && t % roots_together == 0) {
                    const size_t count = std::min(roots_together, k - t);
                    roots = grower.root_searches(sample, RoundResiduals<Loss>(loss, t, count));
                }
            }
            loss.tree_targets(t, scores, residuals, curvature_values, controls.parallelism);
            point_at_curvature(inputs, loss.curvature_kind(), curvature_values);
            KnownRoot* root = roots.empty() ? nullptr : &roots[t % roots_together];
            trees.push_back(grower.grow(sample, stream, root));
            if constexpr (requires { loss.bound_leaf_steps(trees.back()); }) loss.bound_leaf_steps(trees.back());
            if constexpr (Loss::kLeavesFromRows) {
                loss.refit_leaves(trees.back(), sample, leaf_of_row.data(), scores, inputs.weights);
                // The refitted values keep the bounds the constraints gave
                // the Newton values.
                if (inputs.monotone != nullptr) clamp_leaves(trees.back(), grower.leaf_bounds());
            }
            if (every_row_grown) {
                add_leaf_values(trees.back(), leaf_of_row, factor, scores.data() + t, k, controls.parallelism);
            }
            // Otherwise the training rows walk the new tree, as do the
            // validation rows: one layout serves both.
            if (!every_row_grown || validating) {
                const FlatForest tree_layout(std::span<const Tree>(&trees.back(), 1), X.n_features, 1);
                if (!every_row_grown) {
                    tree_layout.accumulate(X.data, X.n_rows, factor, scores.data() + t, k, {}, controls.parallelism);
                }
                if (validating) {
                    const FeatureMatrix& X_val = data.validation->features;
                    tree_layout.accumulate(X_val.data, X_val.n_rows, factor, validation_scores.data() + t, k, {},
                                           controls.parallelism);
                }
            }
        }

        bool stop = false;
        RoundReport report{round, false, 0.0};
        if (validating) {
            report.has_validation_loss = true;
            report.validation_loss = loss.validation_loss(*data.validation, validation_scores);
            stop = tracker.record_loss(report.validation_loss, round);
        } else {
            stop = tracker.time_exceeded();
        }
        report_round(controls.hooks, report);
        if (stop) break;
    }

    // Keep every recorded loss, cut the trees back to the best round when
    // early stopping chose one, and report the rounds kept.
    const int32_t rounds_built = static_cast<int32_t>(trees.size() / k);
    const int32_t rounds_kept = tracker.rounds_to_keep(rounds_built);
    trees.resize(static_cast<size_t>(rounds_kept) * k);
    model.val_losses = tracker.losses();
    model.best_iteration = rounds_kept;
}

}  // namespace

namespace {

template <typename Loss>
RegressorModel boost_regressor_with(Loss& loss, const FeatureMatrix& X, const std::vector<double>& weights,
                                    const std::optional<ValidationSet<double>>& validation,
                                    const FitControls& controls, const HyperParams& params) {
    StopTracker tracker(controls.early_stopping_rounds, controls.time_limit);
    RegressorModel model;
    model.base_score = loss.initial_scores(weights)[0];
    model.n_features = X.n_features;
    model.learning_rate = params.learning_rate;
    boost_rounds(model, loss, score_plan(model), BoostingData<double>{X, weights, validation}, controls, params,
                 tracker);
    return model;
}

}  // namespace

RegressorModel boost_regressor(const FeatureMatrix& X, const double* y,
                               const std::vector<double>& weights,
                               const std::optional<ValidationSet<double>>& validation,
                               const FitControls& controls, const HyperParams& params) {
    check_tree_count(params.n_estimators, 1);
    SquaredError loss(y);
    return boost_regressor_with(loss, X, weights, validation, controls, params);
}

RegressorModel boost_regressor(const FeatureMatrix& X, const double* y,
                               const std::vector<double>& weights,
                               const std::optional<ValidationSet<double>>& validation,
                               const FitControls& controls, const HyperParams& params,
                               const LossOptions& options) {
    check_loss_options(options);
    check_tree_count(params.n_estimators, 1);
    const size_t n = static_cast<size_t>(X.n_rows);
    check_regression_targets(options, y, n, "y");
    const bool validating = validation.has_value() && validation->active();
    if (validating) {
        check_regression_targets(options, validation->targets, static_cast<size_t>(validation->features.n_rows),
                                 "y_val");
    }
    switch (options.loss) {
        case RegressionLoss::squared_error: {
            SquaredError loss(y);
            return boost_regressor_with(loss, X, weights, validation, controls, params);
        }
        case RegressionLoss::absolute_error:
        case RegressionLoss::quantile: {
            const bool absolute = options.loss == RegressionLoss::absolute_error;
            QuantileLoss loss(y, absolute ? 0.5 : options.quantile, absolute);
            return boost_regressor_with(loss, X, weights, validation, controls, params);
        }
        case RegressionLoss::huber: {
            HuberLoss loss(y, options.huber_delta > 0.0 ? options.huber_delta : huber_delta_of_targets(y, weights));
            return boost_regressor_with(loss, X, weights, validation, controls, params);
        }
        case RegressionLoss::poisson:
        case RegressionLoss::gamma:
        case RegressionLoss::tweedie: {
            const double power = options.loss == RegressionLoss::poisson ? 1.0
                                 : options.loss == RegressionLoss::gamma ? 2.0
                                                                         : options.tweedie_power;
            LogLinkLoss loss(y, power, options.max_delta_step);
            return boost_regressor_with(loss, X, weights, validation, controls, params);
        }
        case RegressionLoss::custom: {
            CustomLoss loss(y, n, options.objective, options.metric);
            return boost_regressor_with(loss, X, weights, validation, controls, params);
        }
    }
    throw std::invalid_argument("unknown regression loss");
}

ClassifierModel boost_classifier(const FeatureMatrix& X, const int64_t* y_idx,
                                 const std::vector<double>& weights, int32_t n_classes,
                                 const std::optional<ValidationSet<int64_t>>& validation,
                                 const FitControls& controls, const HyperParams& params) {
    ClassifierModel model;
    model.n_features = X.n_features;
    model.n_classes = n_classes;
    model.learning_rate = params.learning_rate;
    if (validation.has_value() && validation->active()) check_validation_labels(*validation, n_classes);
    if (model.multiclass() && controls.monotone.any()) {
        throw std::invalid_argument("monotonic_cst is not supported for multiclass classification (" +
                                    std::to_string(n_classes) + " classes): a constraint on one class's "
                                    "probability does not carry to the others");
    }
    check_tree_count(params.n_estimators, model.trees_per_round());
    StopTracker tracker(controls.early_stopping_rounds, controls.time_limit);
    const BoostingData<int64_t> data{X, weights, validation};

    if (!model.multiclass()) {
        BinaryLogistic loss(y_idx);
        model.init_scores = loss.initial_scores(weights);
        boost_rounds(model, loss, score_plan(model, n_classes), data, controls, params, tracker);
        return model;
    }
    SoftmaxLoss loss(y_idx, X.n_rows, n_classes);
    model.init_scores = loss.initial_scores(weights);
    model.class_scale = static_cast<double>(n_classes - 1) / static_cast<double>(n_classes);
    boost_rounds(model, loss, score_plan(model, n_classes), data, controls, params, tracker);
    return model;
}

}  // namespace pexil
