#pragma once
// The per-loss parts of boosting: the initial scores, what each tree is fitted
// to (each row's residual, and where the curvature is not 1.0 what it comes
// from: a probability, or the loss's own value), and the validation loss.
// The round loop (booster.cpp) is the same for these three and the
// regressor's other losses (regression_losses.h); it keeps trees_per_round() scores per row, row-major. Each row's
// targets are its own: with a pool, runs of rows go to its threads.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "boosting/fit_inputs.h"
#include "learner/node_statistics.h"

namespace pexil {

// sum of w_i in row order.
double weight_sum(const std::vector<double>& weights);

// What part of the total weight a sum of weights is: part / (total_weight +
// kWeightSumFloor), so that all-zero weights give 0.
double weight_share(double part, double total_weight);

// sum(w_i * y_i) / (sum(w_i) + kWeightSumFloor), both sums in row order.
double weighted_mean(const std::vector<double>& weights, const double* y);

// body(first, end) over runs of the n rows, on the pool's threads when there
// is one and enough rows; each row's targets are its own, so the runs give
// the same bits at every thread count.
template <typename Body>
void for_rows(size_t n, const Parallelism& parallelism, Body body) {
    constexpr int64_t kRowsPerThread = 8192;
    parallelism.for_ranges(static_cast<int64_t>(n), kRowsPerThread, [&](int64_t first, int64_t end) {
        body(static_cast<size_t>(first), static_cast<size_t>(end));
    });
}

// Least squares. Every row's curvature is 1, so the learner gets no
// probabilities.
class SquaredError {
public:
    static constexpr bool kRegression = true;

    explicit SquaredError(const double* y) : y_(y) {}

    int32_t trees_per_round() const { return 1; }
    static constexpr bool kRoundResidualsKnown = false;
    static constexpr bool kLeavesFromRows = false;
    RowCurvature::Kind curvature_kind() const { return RowCurvature::Kind::unit; }

    // The weighted mean of y: sum(w_i * y_i) / (sum(w_i) + kWeightSumFloor),
    // both sums in row order.
    std::vector<double> initial_scores(const std::vector<double>& weights) const;

    void start_round(const std::vector<double>& /*scores*/, const Parallelism& /*parallelism*/) {}

    // residual_i = y_i - score_i.
    void tree_targets(size_t tree_in_round, const std::vector<double>& scores, std::vector<double>& residuals,
                      std::vector<double>& probabilities, const Parallelism& parallelism) const;

    // Unweighted mean squared error over every validation row, in row order.
    double validation_loss(const ValidationSet<double>& validation,
                           const std::vector<double>& validation_scores);

private:
    const double* y_;
};

// Logistic loss of two classes on one score per row (the log-odds of class 1).
class BinaryLogistic {
public:
    static constexpr bool kRegression = false;

    explicit BinaryLogistic(const int64_t* y_idx) : y_idx_(y_idx) {}

    int32_t trees_per_round() const { return 1; }
    static constexpr bool kRoundResidualsKnown = false;
    static constexpr bool kLeavesFromRows = false;
    RowCurvature::Kind curvature_kind() const { return RowCurvature::Kind::of_probability; }

    // log(p0 / (1 - p0)) with p0 the clipped weight share of class 1.
    std::vector<double> initial_scores(const std::vector<double>& weights) const;

    void start_round(const std::vector<double>& /*scores*/, const Parallelism& /*parallelism*/) {}

    // p_i = sigmoid_clipped(score_i), residual_i = y_i - p_i.
    void tree_targets(size_t tree_in_round, const std::vector<double>& scores, std::vector<double>& residuals,
                      std::vector<double>& probabilities, const Parallelism& parallelism) const;

    // Mean -log p(true class) over validation rows with a seen class.
    double validation_loss(const ValidationSet<int64_t>& validation,
                           const std::vector<double>& validation_scores);

private:
    const int64_t* y_idx_;
};

// Softmax loss of K > 2 classes, one score and one tree per class per round.
class SoftmaxLoss {
public:
    static constexpr bool kRegression = false;

    SoftmaxLoss(const int64_t* y_idx, int32_t n_rows, int32_t n_classes);

    int32_t trees_per_round() const { return n_classes_; }
    static constexpr bool kLeavesFromRows = false;
    RowCurvature::Kind curvature_kind() const { return RowCurvature::Kind::of_probability; }
    // Every tree's residuals are known at the start of the round
    // (round_residuals), before any tree of it is grown.
    static constexpr bool kRoundResidualsKnown = true;

    // log of each class's clipped weight share.
    std::vector<double> initial_scores(const std::vector<double>& weights) const;

    // Every class of the round works from the probabilities at its start.
    void start_round(const std::vector<double>& scores, const Parallelism& parallelism);

    // For class c: p_i = its probability at the start of the round,
    // residual_i = [y_i == c] - p_i.
    void tree_targets(size_t tree_in_round, const std::vector<double>& scores, std::vector<double>& residuals,
                      std::vector<double>& probabilities, const Parallelism& parallelism) const;

    // The residuals tree_targets gives classes first_class .. first_class +
    // n_classes - 1 for rows first_row .. first_row + n_rows - 1: class
    // first_class + c's into residuals[c].
    void round_residuals(size_t first_class, size_t n_classes, size_t first_row, size_t n_rows,
                         double* const* residuals) const;

    // Mean -log p(true class) over validation rows with a seen class; the
    // clipped probabilities are renormalised for the loss only.
    double validation_loss(const ValidationSet<int64_t>& validation,
                           const std::vector<double>& validation_scores);

private:
    const int64_t* y_idx_;
    int32_t n_rows_;
    int32_t n_classes_;
    // One column of n_rows per class, so that a tree's targets read theirs
    // contiguously.
    std::vector<double> round_probabilities_;
    std::vector<double> validation_probabilities_;  // K, one row at a time
};

}  // namespace pexil
