#pragma once
// Which loss a regressor's fit minimises, and its settings. The model's
// bytes hold only the trees and the initial score: the loss, and with it
// the link from the raw score to a prediction, is the caller's to record
// (the log-link losses predict exp of the raw score).

#include <cstddef>
#include <functional>
#include <string>

namespace pexil {

enum class RegressionLoss {
    squared_error,   // the core's own: least squares
    absolute_error,  // the weighted median
    quantile,        // the weighted alpha-quantile (pinball loss)
    huber,           // least squares within huber_delta, absolute error beyond
    poisson,         // log link
    gamma,           // log link
    tweedie,         // log link, power in [1, 2]
    custom,          // the caller's gradient and curvature
};

// A custom objective's per-row gradient and curvature (hessian) of the loss
// in the raw score, for the training rows' raw scores (n of them): written
// to gradient[i] and hessian[i]. Called once per round, before its tree is
// grown; throws to abandon the fit.
using CustomObjective =
    std::function<void(const double* raw_scores, size_t n, double* gradient, double* hessian)>;

// A custom validation metric: the loss of the validation rows' raw scores
// (n of them), lower is better.
using CustomMetric = std::function<double(const double* raw_scores, size_t n)>;

struct LossOptions {
    RegressionLoss loss = RegressionLoss::squared_error;
    // alpha of the quantile loss, in (0, 1).
    double quantile = 0.5;
    // Huber's threshold on |y - score|; 0.0 has the fit choose it from the
    // targets (huber_delta_of_targets).
    double huber_delta = 0.0;
    // The Tweedie power, in [1, 2] (1 is Poisson's deviance, 2 gamma's).
    double tweedie_power = 1.5;
    // The log-link losses' bound on each leaf's step (its value before the
    // learning rate), > 0; 0.0 for the learner's own bound alone.
    double max_delta_step = 0.0;
    CustomObjective objective;  // loss == custom only
    CustomMetric metric;        // loss == custom only; none: mean squared error of the raw scores
};

// The loss named as the estimators name it ("squared_error", "poisson", ...);
// throws std::invalid_argument naming the allowed names otherwise.
RegressionLoss regression_loss_named(const std::string& name);

// Refuses settings out of range (quantile outside (0, 1), a negative or NaN
// huber_delta, tweedie_power outside [1, 2], a custom loss without an
// objective) with std::invalid_argument naming the setting.
void check_loss_options(const LossOptions& options);

}  // namespace pexil
