/*
 * Fits a regression ensemble: every score starts at the weighted mean of the targets, then each
 * round grows one tree on the residuals and adds its output, scaled by the learning rate, to the
 * scores the next round reads. The same tree updates the validation scores, whose loss goes to the
 * stop tracker. Row sampling and tree growth share one random stream, so the order of their calls
 * shapes the model.
 */
#include "boosting/regression_booster.h"

#include "boosting/random_stream.h"
#include "boosting/round_history.h"
#include "boosting/stop_tracker.h"
#include "learner/grow_tree.h"

namespace pexil {

namespace {

// (sum of w_i * y_i) / (sum of w_i + 1e-15), both in row order; the constant
// keeps all-zero weights finite.
double weighted_mean(const double* y, const std::vector<double>& weights) {
    // The length of weights sets the row count, so y must hold at least as many values. Weights
    // {1, 3} with targets {2, 6} give 20 / 4, about 5.
    double weighted_sum = 0.0;
    double weight_sum = 0.0;
    for (size_t i = 0; i < weights.size(); ++i) weighted_sum = weighted_sum + weights[i] * y[i];
    for (size_t i = 0; i < weights.size(); ++i) weight_sum = weight_sum + weights[i];
    return weighted_sum / (weight_sum + 1e-15);
}

// Unweighted mean squared error, summed in row order.
double mean_squared_error(const double* y, const std::vector<double>& scores) {
    double total = 0.0;
    for (size_t j = 0; j < scores.size(); ++j) {
        const double error = y[j] - scores[j];
        total = total + error * error;
    }
    return total / static_cast<double>(scores.size());
}

}  // namespace

RegressorModel boost_regressor(const FeatureMatrix& X, const double* y,
                               const std::vector<double>& weights,
                               const std::optional<ValidationSet<double>>& validation,
                               const FitControls& controls, const HyperParams& params) {
    // A validation set that is present but not active is treated as absent.
    const bool validating = validation.has_value() && validation->active();
    // Built before the setup below, so that work counts against the time limit too.
    StopTracker tracker(controls.early_stopping_rounds, controls.time_limit);
    const int32_t n = X.n_rows;
    const int32_t d = X.n_features;

    RegressorModel model;
    model.base_score = weighted_mean(y, weights);
    model.n_features = d;
    model.learning_rate = params.learning_rate;
    // Throws on a negative n_estimators; zero passes, and the model is then the base score alone.
    reserve_trees(model.trees, params.n_estimators, 1);

    std::vector<double> scores(static_cast<size_t>(n), model.base_score);
    std::vector<double> validation_scores(validating ? static_cast<size_t>(validation->features.n_rows) : 0,
                                          model.base_score);
    RandomStream stream(params.random_state);
    // The learner's second-order input carries no information in regression.
    const std::vector<double> unit_curvature(static_cast<size_t>(n), 1.0);
    std::vector<double> residuals(static_cast<size_t>(n));

    for (int32_t round = 1; round <= params.n_estimators; ++round) {
        stop_if_requested(controls.hooks);
        // Every row gets a fresh residual, sampled or not, since the next sample may contain it.
        for (size_t i = 0; i < residuals.size(); ++i) residuals[i] = y[i] - scores[i];
        // Draw before growing the tree: swapping the two would change the model a given seed
        // produces.
        const std::vector<int32_t> sample = draw_row_sample(n, params.subsample, stream);
        model.trees.push_back(grow_tree(X.data, n, d, residuals.data(), unit_curvature.data(),
                                        weights.data(), sample, params.max_depth,
                                        params.min_samples_leaf, params.min_samples_split,
                                        /*regression=*/true, params.split_mode, params.reg_lambda,
                                        stream));
        const Tree& tree = model.trees.back();
        // Updates all n rows, not just the sample, to keep the next residuals current.
        tree.accumulate(X.data, n, d, params.learning_rate, scores.data(), 1);

        bool stop = false;
        RoundReport report{round, false, 0.0};
        if (validating) {
            const FeatureMatrix& X_val = validation->features;
            tree.accumulate(X_val.data, X_val.n_rows, d, params.learning_rate,
                            validation_scores.data(), 1);
            report.has_validation_loss = true;
            report.validation_loss = mean_squared_error(validation->targets, validation_scores);
            // Also checks the time limit, so both branches honour it.
            stop = tracker.record_loss(report.validation_loss, round);
        } else {
            stop = tracker.time_exceeded();
        }
        // Reported before the break, so the stopping round is reported as well.
        report_round(controls.hooks, report);
        if (stop) break;
    }

    // With patience 3 and the best loss at round 5, the loop ends at round 8 and 5 trees remain.
    finish_rounds(model, tracker, 1);
    return model;
}

}  // namespace pexil
