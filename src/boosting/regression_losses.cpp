/*
 * Turns a loss name and its options into checked settings, and computes starting scores, per-row
 * tree targets and validation losses for the log-link, quantile, Huber and caller-supplied losses.
 * The loss methods do not repeat the option and target checks, and rely on the ranges these
 * enforce. In a round, scores become residuals, plus curvatures for the log-link and custom
 * losses; afterwards the quantile loss can replace leaf values from the rows themselves, and the
 * log-link loss can clamp them. The custom loss stores its latest gradient and hessian, so its
 * start_round must precede tree_targets.
 */
#include "boosting/regression_losses.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "boosting/losses.h"
#include "boosting/weighted_quantile.h"
#include "common/numeric_constants.h"
#include "kernels/correctly_rounded.h"

namespace pexil {

// ---------------------------------------------------------------- options

RegressionLoss regression_loss_named(const std::string& name) {
    static const std::pair<const char*, RegressionLoss> kNames[] = {
        {"squared_error", RegressionLoss::squared_error}, {"absolute_error", RegressionLoss::absolute_error},
        {"quantile", RegressionLoss::quantile},           {"huber", RegressionLoss::huber},
        {"poisson", RegressionLoss::poisson},             {"gamma", RegressionLoss::gamma},
        {"tweedie", RegressionLoss::tweedie},             {"custom", RegressionLoss::custom},
    };
    // The match is exact and case-sensitive. The names in the error text are written out
    // separately and have to be kept in step with the table.
    for (const auto& [known, loss] : kNames) {
        if (name == known) return loss;
    }
    throw std::invalid_argument("loss must be one of 'squared_error', 'absolute_error', 'quantile', 'huber', "
                                "'poisson', 'gamma', 'tweedie' or 'custom', got '" + name + "'");
}

void check_loss_options(const LossOptions& options) {
    // Each range test here is written as the negation of the accepted range, so NaN is rejected
    // too: every ordered comparison with NaN is false. The quantile, delta and power are checked
    // only when their own loss is chosen.
    if (options.loss == RegressionLoss::quantile && !(options.quantile > 0.0 && options.quantile < 1.0)) {
        throw std::invalid_argument("quantile must be in (0, 1), got " + std::to_string(options.quantile));
    }
    // Infinity would pass the >= test, hence isfinite. Zero is accepted as the request to derive
    // delta from the targets.
    if (options.loss == RegressionLoss::huber && !(options.huber_delta >= 0.0 && std::isfinite(options.huber_delta))) {
        throw std::invalid_argument("huber_delta must be a finite number > 0 (or 0 to choose it from the targets), got " +
                                    std::to_string(options.huber_delta));
    }
    if (options.loss == RegressionLoss::tweedie &&
        !(options.tweedie_power >= 1.0 && options.tweedie_power <= 2.0)) {
        throw std::invalid_argument("tweedie_power must be in [1, 2], got " + std::to_string(options.tweedie_power));
    }
    // Unlike the options above, this one is checked whichever loss is chosen.
    if (!(options.max_delta_step >= 0.0 && std::isfinite(options.max_delta_step))) {
        throw std::invalid_argument("max_delta_step must be a finite number >= 0 (0 for no bound), got " +
                                    std::to_string(options.max_delta_step));
    }
    if (options.loss == RegressionLoss::custom && !options.objective) {
        throw std::invalid_argument("a custom loss needs an objective");
    }
}

namespace {

// The Tweedie power of a log-link loss.
double power_of(const LossOptions& options) {
    // Poisson and gamma are the two ends of the Tweedie range, so a tweedie_power set alongside
    // them is ignored.
    switch (options.loss) {
        case RegressionLoss::poisson: return 1.0;
        case RegressionLoss::gamma: return 2.0;
        default: return options.tweedie_power;
    }
}

bool is_log_link(RegressionLoss loss) {
    return loss == RegressionLoss::poisson || loss == RegressionLoss::gamma || loss == RegressionLoss::tweedie;
}

// The default is correct only for a log-link loss; check_regression_targets returns early for all
// others before calling it.
const char* loss_name(RegressionLoss loss) {
    switch (loss) {
        case RegressionLoss::poisson: return "poisson";
        case RegressionLoss::gamma: return "gamma";
        default: return "tweedie";
    }
}

}  // namespace

void check_regression_targets(const LossOptions& options, const double* y, size_t n, const char* name) {
    if (!is_log_link(options.loss)) return;
    const double power = power_of(options);
    // At power 2 the deviance takes log(y), which has no finite value at 0. Tweedie with power 2.0
    // therefore demands positive targets just as gamma does.
    const bool zero_allowed = power < 2.0;
    for (size_t i = 0; i < n; ++i) {
        // Tests for what is accepted rather than what is refused, so a NaN target falls through to
        // the throw. The first offending row is the one reported.
        if (zero_allowed ? y[i] >= 0.0 : y[i] > 0.0) continue;
        throw std::invalid_argument(std::string(name) + " must be " + (zero_allowed ? "non-negative" : "positive") +
                                    " for loss='" + loss_name(options.loss) + "'" +
                                    (options.loss == RegressionLoss::tweedie
                                         ? " with tweedie_power=" + std::to_string(power)
                                         : std::string()) +
                                    ", got " + std::to_string(y[i]) + " at row " + std::to_string(i));
    }
}

// ---------------------------------------------------------------- log link

std::vector<double> LogLinkLoss::initial_scores(const std::vector<double>& weights) const {
    const double mean = weighted_mean(weights, y_);
    // Scores live on the log scale, so a mean of 0 would start every row at minus infinity; the
    // negated test also stops NaN. Equal weights on targets 1 and 3 give a mean of 2 and a score
    // of about 0.693.
    if (!(mean > 0.0)) {
        throw std::invalid_argument("y must have a positive weighted mean for a log-link loss (its initial score is "
                                    "the log of that mean); every target with a positive weight is 0");
    }
    return {correctly_rounded_log(mean)};
}

namespace {

// The curvature can underflow to 0 at extreme scores: at power 1 it is exp(score), which vanishes
// for a very negative score.
double floored_curvature(double curvature) { return curvature > kCurvatureFloor ? curvature : kCurvatureFloor; }

}  // namespace

// With mu = exp(score), the residual y * mu^(1-p) - mu^(2-p) is the negative derivative of half
// the deviance with respect to the score, and the curvature is the second derivative. Since p is
// in [1, 2] and y >= 0, neither curvature term is negative.
void LogLinkLoss::tree_targets(size_t /*tree_in_round*/, const std::vector<double>& scores,
                               std::vector<double>& residuals, std::vector<double>& curvatures,
                               const Parallelism& parallelism) const {
    const double p = power_;
    for_rows(residuals.size(), parallelism, [&](size_t first, size_t end) {
        // exp a few hundred rows at a time, on the vector path.
        constexpr size_t kRowsAtATime = 256;
        // These arrays belong to one run, so threads do not share them, and the exponentials
        // overwrite their own exponents in place.
        double e1[kRowsAtATime];
        double e2[kRowsAtATime];
        for (size_t start = first; start < end; start += kRowsAtATime) {
            const size_t count = std::min(kRowsAtATime, end - start);
            for (size_t i = 0; i < count; ++i) {
                // At p = 1 the first exponent is 0, leaving the residual y - mu; at p = 2 the
                // second is 0, leaving y / mu - 1.
                e1[i] = (1.0 - p) * scores[start + i];
                e2[i] = (2.0 - p) * scores[start + i];
            }
            correctly_rounded_exp(e1, count, e1);
            correctly_rounded_exp(e2, count, e2);
            for (size_t i = 0; i < count; ++i) {
                const double y = y_[start + i];
                residuals[start + i] = y * e1[i] - e2[i];
                // For p = 1.5, score 0 and y = 3 both exponentials are 1, so the residual is 3 - 1
                // = 2 and the curvature 0.5 * 3 + 0.5 * 1 = 2.
                curvatures[start + i] = floored_curvature((p - 1.0) * y * e1[i] + (2.0 - p) * e2[i]);
            }
        }
    });
}

// Takes the score on the log scale, so mu is exp(raw_score). Powers 1 and 2 have their own
// branches because the general formula divides by 1 - power and 2 - power. The result is 0, up to
// rounding, when mu equals y.
double tweedie_deviance(double y, double raw_score, double power) {
    // For y = 2 and raw_score 0, mu is 1 and the deviance is 2 * (2 * log(2) - 2 + 1), about
    // 0.773.
    if (power == 1.0) {
        // y log(y / mu) - y + mu, the first term 0 at y = 0.
        const double log_term = y > 0.0 ? y * (correctly_rounded_log(y) - raw_score) : 0.0;
        return 2.0 * ((log_term - y) + correctly_rounded_exp(raw_score));
    }
    // log(y) is taken without a guard, so y must be positive, which check_regression_targets
    // demands at this power. For y = 2 and raw_score 0 the result is 2 * (-log(2) + 2 - 1), about
    // 0.614.
    if (power == 2.0) {
        // log(mu / y) + y / mu - 1.
        return 2.0 * (((raw_score - correctly_rounded_log(y)) + y * correctly_rounded_exp(-raw_score)) - 1.0);
    }
    const double one = 1.0 - power;
    const double two = 2.0 - power;
    // The guard avoids log(0) for zero targets. For power 1.5, y = 4 and raw_score 0, this term is
    // 2 / -0.25 = -8, the middle one adds 8 and the last 2, so the deviance is 4.
    const double y_term = y > 0.0 ? correctly_rounded_exp(two * correctly_rounded_log(y)) / (one * two) : 0.0;
    return 2.0 * ((y_term - y * correctly_rounded_exp(one * raw_score) / one) +
                  correctly_rounded_exp(two * raw_score) / two);
}

void LogLinkLoss::bound_leaf_steps(Tree& tree) const {
    // A bound of 0 means no bound, not leaves of 0.
    if (!(max_delta_step_ > 0.0)) return;
    for (TreeNode& node : tree.nodes) {
        // Only leaves are clamped; values of inner nodes stay as they are. A leaf value is a step
        // in the log of the prediction, so a step of 0.7 multiplies the prediction by about 2.01.
        if (node.is_leaf) node.value = std::clamp(node.value, -max_delta_step_, max_delta_step_);
    }
}

double LogLinkLoss::validation_loss(const ValidationSet<double>& validation,
                                    const std::vector<double>& validation_scores) {
    double total = 0.0;
    for (size_t j = 0; j < validation_scores.size(); ++j) {
        total = total + tweedie_deviance(validation.targets[j], validation_scores[j], power_);
    }
    return total / static_cast<double>(validation_scores.size());
}

// ---------------------------------------------------------------- quantiles

namespace {

// The weighted alpha-quantile of value_of(i) over the rows i in rows, their
// weights those of the fit (null: every one 1.0).
template <typename ValueOf>
double quantile_of_rows(const std::vector<int32_t>& rows, const double* weights, double alpha, ValueOf value_of,
                        std::vector<WeightedValue>& values) {
    // The caller's scratch vector is emptied first, so nothing from an earlier use enters the
    // quantile.
    values.clear();
    for (const int32_t row : rows) {
        // Weights are looked up by row number, not by position in rows, so the array must cover
        // the largest row listed.
        values.push_back({value_of(row), weights == nullptr ? 1.0 : weights[row]});
    }
    return weighted_quantile(values, alpha);
}

// Row numbers are int32_t, so n must fit in that type.
std::vector<int32_t> every_row(size_t n) {
    std::vector<int32_t> rows(n);
    for (size_t i = 0; i < n; ++i) rows[i] = static_cast<int32_t>(i);
    return rows;
}

double weighted_median_of(const double* y, const std::vector<double>& weights) {
    std::vector<WeightedValue> values;
    return quantile_of_rows(every_row(weights.size()), weights.data(), 0.5, [&](int32_t i) { return y[i]; },
                            values);
}

}  // namespace

std::vector<double> QuantileLoss::initial_scores(const std::vector<double>& weights) const {
    std::vector<WeightedValue> values;
    // For the pinball loss, the weighted alpha-quantile of y is the best constant prediction, just
    // as the mean is for squared error.
    return {quantile_of_rows(every_row(weights.size()), weights.data(), alpha_, [&](int32_t i) { return y_[i]; },
                             values)};
}

void QuantileLoss::tree_targets(size_t /*tree_in_round*/, const std::vector<double>& scores,
                                std::vector<double>& residuals, std::vector<double>& /*curvatures*/,
                                const Parallelism& parallelism) const {
    // Targets are slopes of the loss, not distances: at alpha 0.9 a row above its score gets 0.9
    // and one below gets -0.1. In absolute-error mode they are 1 and -1. Both modes still take
    // their quantiles at alpha_; the flag changes only these slopes and the validation loss.
    const double above = absolute_error_ ? 1.0 : alpha_;
    const double below = absolute_error_ ? -1.0 : alpha_ - 1.0;
    for_rows(residuals.size(), parallelism, [&](size_t first, size_t end) {
        for (size_t i = first; i < end; ++i) {
            residuals[i] = y_[i] > scores[i] ? above : (y_[i] < scores[i] ? below : 0.0);
        }
    });
}

// Replaces each leaf's value with the quantile of y - score over its rows, since the slopes the
// tree was fitted to carry no distances. Rows are grouped by a counting sort on their leaf, then
// each leaf is handled in turn.
void QuantileLoss::refit_leaves(Tree& tree, const std::vector<int32_t>& rows, const int32_t* leaf_of_row,
                                const std::vector<double>& scores, const double* weights) const {
    // The rows of each leaf, in the order the tree was grown on them: node
    // n's are leaf_rows[first[n] .. first[n + 1]).
    const size_t n_nodes = tree.nodes.size();
    std::vector<size_t> first(n_nodes + 1, 0);
    // Counting one slot up lets the prefix sum yield start positions. With 5 nodes and rows in
    // leaves 3, 4, 3, the counts 0, 0, 0, 0, 2, 1 become 0, 0, 0, 0, 2, 3: leaf 3 owns [0, 2) and
    // leaf 4 owns [2, 3).
    for (const int32_t row : rows) ++first[static_cast<size_t>(leaf_of_row[row]) + 1];
    for (size_t node = 0; node < n_nodes; ++node) first[node + 1] += first[node];
    std::vector<int32_t> leaf_rows(rows.size());
    // A separate set of write cursors, because first is still needed below for the bounds of each
    // leaf. Advancing them in the order of rows keeps that order within a leaf.
    std::vector<size_t> next(first.begin(), first.end() - 1);
    for (const int32_t row : rows) leaf_rows[next[static_cast<size_t>(leaf_of_row[row])]++] = row;

    std::vector<double> residuals;
    std::vector<WeightedValue> weighted;
    for (size_t node = 0; node < n_nodes; ++node) {
        if (!tree.nodes[node].is_leaf) continue;
        const auto residual = [&](int32_t i) { return y_[i] - scores[static_cast<size_t>(i)]; };
        // Without weights the plain residuals are enough, so no value and weight pairs are built.
        if (weights == nullptr) {
            residuals.clear();
            for (size_t k = first[node]; k < first[node + 1]; ++k) residuals.push_back(residual(leaf_rows[k]));
            tree.nodes[node].value = unit_weight_quantile(residuals, alpha_);
            continue;
        }
        weighted.clear();
        for (size_t k = first[node]; k < first[node + 1]; ++k) {
            weighted.push_back({residual(leaf_rows[k]), weights[leaf_rows[k]]});
        }
        tree.nodes[node].value = weighted_quantile(weighted, alpha_);
    }
}

double QuantileLoss::validation_loss(const ValidationSet<double>& validation,
                                     const std::vector<double>& validation_scores) {
    double total = 0.0;
    for (size_t j = 0; j < validation_scores.size(); ++j) {
        const double error = validation.targets[j] - validation_scores[j];
        // At alpha 0.9 an error of 2 costs 1.8 and an error of -2 costs 0.2. Both factors match
        // the sign of the error, so the loss is never negative.
        const double loss = absolute_error_ ? std::fabs(error) : (error >= 0.0 ? alpha_ * error : (alpha_ - 1.0) * error);
        total = total + loss;
    }
    return total / static_cast<double>(validation_scores.size());
}

// ---------------------------------------------------------------- Huber

double huber_delta_of_targets(const double* y, const std::vector<double>& weights) {
    const double median = weighted_median_of(y, weights);
    std::vector<WeightedValue> values;
    const auto distance = [&](int32_t i) { return std::fabs(y[i] - median); };
    const double delta = quantile_of_rows(every_row(weights.size()), weights.data(), 0.9, distance, values);
    // The quantile is 0 when nearly all the weight sits on the median. Nineteen targets of 5 and
    // one of 8, equally weighted, have median 5 and quantile 0, so the largest distance, 3, is
    // used instead.
    if (delta > 0.0) return delta;
    double largest = 0.0;
    for (size_t i = 0; i < weights.size(); ++i) {
        // Rows of zero weight take no part in the fit, so they must not set delta either.
        if (weights[i] > 0.0) largest = std::max(largest, distance(static_cast<int32_t>(i)));
    }
    // When all weighted targets are equal there is no scale to use. A delta of 0 would clamp every
    // residual to 0, hence 1.0.
    return largest > 0.0 ? largest : 1.0;
}

std::vector<double> HuberLoss::initial_scores(const std::vector<double>& weights) const {
    // The start is the weighted median whatever delta_ is, not the constant that minimises the
    // Huber loss.
    return {weighted_median_of(y_, weights)};
}

void HuberLoss::tree_targets(size_t /*tree_in_round*/, const std::vector<double>& scores,
                             std::vector<double>& residuals, std::vector<double>& /*curvatures*/,
                             const Parallelism& parallelism) const {
    const double delta = delta_;
    for_rows(residuals.size(), parallelism, [&](size_t first, size_t end) {
        // With delta 1 a difference of 0.4 stays, while 5 becomes 1 and -5 becomes -1. std::clamp
        // requires its lower bound not to exceed the upper, so delta must not be negative.
        for (size_t i = first; i < end; ++i) residuals[i] = std::clamp(y_[i] - scores[i], -delta, delta);
    });
}

double HuberLoss::validation_loss(const ValidationSet<double>& validation,
                                  const std::vector<double>& validation_scores) {
    double total = 0.0;
    for (size_t j = 0; j < validation_scores.size(); ++j) {
        const double error = std::fabs(validation.targets[j] - validation_scores[j]);
        // The pieces meet at error = delta, where both give 0.5 * delta * delta. With delta 1, an
        // error of 0.5 costs 0.125 and an error of 3 costs 2.5.
        total = total + (error <= delta_ ? 0.5 * (error * error) : delta_ * (error - 0.5 * delta_));
    }
    return total / static_cast<double>(validation_scores.size());
}

// ---------------------------------------------------------------- custom

void CustomLoss::evaluate(const double* scores) {
    // The callback fills both member buffers for all n_ rows in a single call, replacing the
    // previous evaluation; the loop then checks its output before any tree uses it.
    objective_(scores, n_, gradient_.data(), hessian_.data());
    // Reset on each evaluation, so the flag describes only the latest one. It stays true only if
    // every hessian is exactly 1.0.
    unit_curvature_ = true;
    for (size_t i = 0; i < n_; ++i) {
        if (!std::isfinite(gradient_[i])) {
            throw std::invalid_argument("the custom objective's gradient must be finite, got " +
                                        std::to_string(gradient_[i]) + " at row " + std::to_string(i));
        }
        // The negated comparison refuses NaN, zero and negative values; infinity is greater than
        // 0, so it needs the second test.
        if (!(hessian_[i] > 0.0) || !std::isfinite(hessian_[i])) {
            throw std::invalid_argument("the custom objective's hessian must be finite and > 0, got " +
                                        std::to_string(hessian_[i]) + " at row " + std::to_string(i));
        }
        unit_curvature_ = unit_curvature_ && hessian_[i] == 1.0;
    }
}

// Takes one Newton step from a score of 0: the weighted negative gradient over the weighted
// hessian. For gradient score - y and hessian 1 this is the weighted mean of y. It overwrites the
// stored gradient and hessian with those at score 0, so start_round must evaluate again before
// trees are fitted.
std::vector<double> CustomLoss::initial_scores(const std::vector<double>& weights) {
    const std::vector<double> zeros(n_, 0.0);
    evaluate(zeros.data());
    double step = 0.0;
    double curvature = 0.0;
    for (size_t i = 0; i < n_; ++i) {
        step = step + weights[i] * -gradient_[i];
        curvature = curvature + weights[i] * hessian_[i];
    }
    return {weight_share(step, curvature)};
}

void CustomLoss::start_round(const std::vector<double>& scores, const Parallelism& /*parallelism*/) {
    evaluate(scores.data());
}

void CustomLoss::tree_targets(size_t /*tree_in_round*/, const std::vector<double>& /*scores*/,
                              std::vector<double>& residuals, std::vector<double>& curvatures,
                              const Parallelism& parallelism) const {
    for_rows(residuals.size(), parallelism, [&](size_t first, size_t end) {
        for (size_t i = first; i < end; ++i) {
            // The objective returns the gradient of the loss, while trees fit the direction that
            // lowers it, hence the sign change. Both arrays come from the last evaluate call, not
            // from the scores passed here.
            residuals[i] = -gradient_[i];
            curvatures[i] = hessian_[i];
        }
    });
}

double CustomLoss::validation_loss(const ValidationSet<double>& validation,
                                   const std::vector<double>& validation_scores) {
    // The metric receives only the scores and their count, so it has to hold the targets itself;
    // its result is returned unchanged. Without one, the mean squared error is reported whatever
    // the objective is.
    if (metric_) return metric_(validation_scores.data(), validation_scores.size());
    double total = 0.0;
    for (size_t j = 0; j < validation_scores.size(); ++j) {
        const double error = validation.targets[j] - validation_scores[j];
        total = total + error * error;
    }
    return total / static_cast<double>(validation_scores.size());
}

}  // namespace pexil
