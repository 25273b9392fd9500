#pragma once
// The regressor's losses beyond least squares, each with the interface of
// losses.h that the round loop reads: the initial score, each round's
// targets (the residual, the negative gradient of the loss in the score, and
// where the loss has a useful one its curvature) and the validation loss.
//
// Leaf values: the Newton step sum(w * g) / (reg_lambda + sum(w * c)) of the
// learner for the log-link losses (their curvature c from the loss) and for
// Huber (its gradient bounded by huber_delta, its curvature 1); the weighted
// quantile of the leaf's residuals y - score (weighted_quantile.h) for
// absolute error (the median) and the quantile loss, whose curvature is zero
// almost everywhere, so that their trees are grown on the gradient's sign and
// their leaves take the loss's own optimum.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "boosting/fit_inputs.h"
#include "boosting/loss_options.h"
#include "core/tree_model.h"
#include "learner/node_statistics.h"

namespace pexil {

// Refuses targets the loss is not defined on, naming them (name: "y" or
// "y_val"): negative ones for Poisson and Tweedie below power 2, non-positive
// ones for gamma and Tweedie at power 2; and for the training targets of the
// log-link losses, an all-zero weighted sum, whose mean has no logarithm.
void check_regression_targets(const LossOptions& options, const double* y, size_t n, const char* name);

// Poisson (power 1), Tweedie (1 < power < 2) and gamma (power 2), on the log
// of the mean: with e1 = exp((1 - p) s) and e2 = exp((2 - p) s),
//   residual  = y e1 - e2,
//   curvature = (p - 1) y e1 + (2 - p) e2, floored at kCurvatureFloor.
class LogLinkLoss {
public:
    static constexpr bool kRegression = false;  // the learner reads each row's curvature
    static constexpr bool kRoundResidualsKnown = false;
    static constexpr bool kLeavesFromRows = false;

    // max_delta_step > 0 bounds each leaf's value to [-max_delta_step,
    // max_delta_step]: a leaf whose rows are all 0 has the Newton step -1
    // whatever its score (gradient -mu, curvature mu under Poisson), so
    // that its rows' scores fall by learning_rate every round they share
    // such a leaf; bounded, by learning_rate * max_delta_step at most.
    LogLinkLoss(const double* y, double power, double max_delta_step = 0.0)
        : y_(y), power_(power), max_delta_step_(max_delta_step) {}

    int32_t trees_per_round() const { return 1; }
    RowCurvature::Kind curvature_kind() const { return RowCurvature::Kind::given; }

    // log of the weighted mean sum(w y) / (sum(w) + kWeightSumFloor).
    std::vector<double> initial_scores(const std::vector<double>& weights) const;
    void start_round(const std::vector<double>& /*scores*/, const Parallelism& /*parallelism*/) {}
    void tree_targets(size_t tree_in_round, const std::vector<double>& scores, std::vector<double>& residuals,
                      std::vector<double>& curvatures, const Parallelism& parallelism) const;
    // The mean deviance of the validation rows (Poisson's, gamma's or
    // Tweedie's), in row order.
    double validation_loss(const ValidationSet<double>& validation, const std::vector<double>& validation_scores);
    // Each leaf of a tree just grown clamped to the step bound, when set.
    void bound_leaf_steps(Tree& tree) const;

private:
    const double* y_;
    double power_;
    double max_delta_step_;
};

// The Tweedie unit deviance of a target and a raw score (the log of the
// mean), for power in [1, 2]: Poisson's at 1 and gamma's at 2.
double tweedie_deviance(double y, double raw_score, double power);

// Least squares for residuals within delta, absolute error beyond: the
// residual is y - s clipped to [-delta, delta], the curvature 1.
class HuberLoss {
public:
    static constexpr bool kRegression = true;
    static constexpr bool kRoundResidualsKnown = false;
    static constexpr bool kLeavesFromRows = false;

    HuberLoss(const double* y, double delta) : y_(y), delta_(delta) {}

    int32_t trees_per_round() const { return 1; }
    RowCurvature::Kind curvature_kind() const { return RowCurvature::Kind::unit; }
    double delta() const { return delta_; }

    // The weighted median of y.
    std::vector<double> initial_scores(const std::vector<double>& weights) const;
    void start_round(const std::vector<double>& /*scores*/, const Parallelism& /*parallelism*/) {}
    void tree_targets(size_t tree_in_round, const std::vector<double>& scores, std::vector<double>& residuals,
                      std::vector<double>& curvatures, const Parallelism& parallelism) const;
    // The mean Huber loss of the validation rows: r^2 / 2 within delta,
    // delta (|r| - delta / 2) beyond.
    double validation_loss(const ValidationSet<double>& validation, const std::vector<double>& validation_scores);

private:
    const double* y_;
    double delta_;
};

// Huber's delta when the caller gives none: the weighted 0.9-quantile of
// |y - m| over the training rows, m their weighted median; when that is 0
// (nine rows in ten at the median), the largest |y - m|; 1.0 when every
// target is m.
double huber_delta_of_targets(const double* y, const std::vector<double>& weights);

// The quantile (pinball) loss of alpha, and absolute error (alpha 0.5, its
// residuals +-1 instead of +-1/2): the residual is alpha where y > s,
// alpha - 1 where y < s (+1 and -1 for absolute error) and 0 where y == s.
class QuantileLoss {
public:
    static constexpr bool kRegression = true;
    static constexpr bool kRoundResidualsKnown = false;
    static constexpr bool kLeavesFromRows = true;

    // absolute_error: the absolute-error form (alpha must then be 0.5).
    QuantileLoss(const double* y, double alpha, bool absolute_error)
        : y_(y), alpha_(alpha), absolute_error_(absolute_error) {}

    int32_t trees_per_round() const { return 1; }
    RowCurvature::Kind curvature_kind() const { return RowCurvature::Kind::unit; }

    // The weighted alpha-quantile of y.
    std::vector<double> initial_scores(const std::vector<double>& weights) const;
    void start_round(const std::vector<double>& /*scores*/, const Parallelism& /*parallelism*/) {}
    void tree_targets(size_t tree_in_round, const std::vector<double>& scores, std::vector<double>& residuals,
                      std::vector<double>& curvatures, const Parallelism& parallelism) const;
    // Each leaf's value becomes the weighted alpha-quantile of y - score over
    // the rows the tree was grown on that it holds (scores before the tree;
    // weights null when every one is 1.0).
    void refit_leaves(Tree& tree, const std::vector<int32_t>& rows, const int32_t* leaf_of_row,
                      const std::vector<double>& scores, const double* weights) const;
    // The mean pinball loss (mean |r| for absolute error) of the validation rows.
    double validation_loss(const ValidationSet<double>& validation, const std::vector<double>& validation_scores);

private:
    const double* y_;
    double alpha_;
    bool absolute_error_;
};

// The caller's objective: the residual is -gradient, the curvature the
// hessian, each checked (finite gradient, finite hessian > 0). A round whose
// hessians are all exactly 1.0 is grown as least squares is (no leaf clamp),
// so that an objective restating least squares gives its model bit for bit.
class CustomLoss {
public:
    static constexpr bool kRegression = false;
    static constexpr bool kRoundResidualsKnown = false;
    static constexpr bool kLeavesFromRows = false;

    CustomLoss(const double* y, size_t n, const CustomObjective& objective, const CustomMetric& metric)
        : y_(y), n_(n), objective_(objective), metric_(metric), gradient_(n), hessian_(n) {}

    int32_t trees_per_round() const { return 1; }
    RowCurvature::Kind curvature_kind() const { return unit_curvature_ ? RowCurvature::Kind::unit
                                                                       : RowCurvature::Kind::given; }

    // One Newton step from a raw score of 0: sum(w (-g)) / (sum(w h) +
    // kWeightSumFloor) at s = 0 (least squares' weighted mean of y).
    std::vector<double> initial_scores(const std::vector<double>& weights);
    void start_round(const std::vector<double>& scores, const Parallelism& parallelism);
    void tree_targets(size_t tree_in_round, const std::vector<double>& scores, std::vector<double>& residuals,
                      std::vector<double>& curvatures, const Parallelism& parallelism) const;
    // The caller's metric, or the mean squared error of the raw scores.
    double validation_loss(const ValidationSet<double>& validation, const std::vector<double>& validation_scores);

private:
    void evaluate(const double* scores);

    const double* y_;
    size_t n_;
    const CustomObjective& objective_;
    const CustomMetric& metric_;
    std::vector<double> gradient_;
    std::vector<double> hessian_;
    bool unit_curvature_ = false;
};

}  // namespace pexil
