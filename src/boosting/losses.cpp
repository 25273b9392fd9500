/*
 * Supplies the starting scores, per-row fitting targets and validation losses for least squares,
 * two-class logistic and K-class softmax boosting. Starting scores come from weighted sums passed
 * through weight_share, while targets are written in runs of rows by for_rows, each run touching
 * only its own indices. Of the three losses only softmax carries results from one call to the
 * next: start_round has to fill its probability table from the round's scores before tree_targets
 * or round_residuals read it. Validation losses are unweighted, and the two classifiers share one
 * averaging helper.
 */
#include "boosting/losses.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "kernels/correctly_rounded.h"
#include "common/numeric_constants.h"
#include "core/probability.h"

namespace pexil {

namespace {

// sum of w_i * target_i in row order.
template <typename Target>
double weighted_target_sum(const std::vector<double>& weights, const Target* targets) {
    // The target type may be a class index. With indices 0 and 1 the sum is the weight of class 1:
    // weights 2, 1, 1 with labels 1, 0, 1 give 3.
    double total = 0.0;
    for (size_t i = 0; i < weights.size(); ++i) total = total + weights[i] * static_cast<double>(targets[i]);
    return total;
}


// Mean over validation rows with a seen class of loss_of_row(row, label);
// rows with a negative index are skipped and not counted.
template <typename LossOfRow>
double mean_over_seen_classes(const ValidationSet<int64_t>& validation, LossOfRow loss_of_row) {
    double total = 0.0;
    int64_t counted = 0;
    for (int32_t j = 0; j < validation.features.n_rows; ++j) {
        if (validation.targets[j] < 0) continue;
        total = total + loss_of_row(j, validation.targets[j]);
        ++counted;
    }
    // The divisor is the number of rows kept, so 10 rows with 2 unseen divide by 8. If no row is
    // kept, 0.0 / 0.0 gives NaN.
    return total / static_cast<double>(counted);
}

}  // namespace

// part need not be a sum of weights: weighted_mean passes a weighted sum of y and CustomLoss a sum
// of gradients over one of curvatures, so the result can be negative or above 1.
double weight_share(double part, double total_weight) { return part / (total_weight + kWeightSumFloor); }

double weighted_mean(const std::vector<double>& weights, const double* y) {
    return weight_share(weighted_target_sum(weights, y), weight_sum(weights));
}

double weight_sum(const std::vector<double>& weights) {
    double total = 0.0;
    for (double weight : weights) total = total + weight;
    return total;
}

// ---------------------------------------------------------------- squared error

std::vector<double> SquaredError::initial_scores(const std::vector<double>& weights) const {
    return {weighted_mean(weights, y_)};
}

void SquaredError::tree_targets(size_t /*tree_in_round*/, const std::vector<double>& scores,
                                std::vector<double>& residuals, std::vector<double>& /*probabilities*/,
                                const Parallelism& parallelism) const {
    for_rows(residuals.size(), parallelism, [&](size_t first, size_t end) {
        for (size_t i = first; i < end; ++i) residuals[i] = y_[i] - scores[i];
    });
}

double SquaredError::validation_loss(const ValidationSet<double>& validation,
                                     const std::vector<double>& validation_scores) {
    double total = 0.0;
    for (size_t j = 0; j < validation_scores.size(); ++j) {
        const double error = validation.targets[j] - validation_scores[j];
        total = total + error * error;
    }
    return total / static_cast<double>(validation_scores.size());
}

// ---------------------------------------------------------------- two classes

std::vector<double> BinaryLogistic::initial_scores(const std::vector<double>& weights) const {
    // Labels are 0 or 1, so the weighted sum of labels is class 1's weight. Without the clip, a
    // class 1 that has no weight would lead to log(0) below. A share of 0.75 gives log(3), about
    // 1.099.
    const double p0 = clip_probability(weight_share(weighted_target_sum(weights, y_idx_), weight_sum(weights)));
    return {correctly_rounded_log(p0 / (1.0 - p0))};
}

void BinaryLogistic::tree_targets(size_t /*tree_in_round*/, const std::vector<double>& scores,
                                  std::vector<double>& residuals, std::vector<double>& probabilities,
                                  const Parallelism& parallelism) const {
    for_rows(residuals.size(), parallelism, [&](size_t first, size_t end) {
        // The run's probabilities must be written before the next loop reads them. They are also
        // an output: the curvature kind of this loss is of_probability.
        sigmoid_clipped(scores.data() + first, end - first, probabilities.data() + first);
        for (size_t i = first; i < end; ++i) residuals[i] = static_cast<double>(y_idx_[i]) - probabilities[i];
    });
}

double BinaryLogistic::validation_loss(const ValidationSet<int64_t>& validation,
                                       const std::vector<double>& validation_scores) {
    return mean_over_seen_classes(validation, [&](int32_t j, int64_t label) {
        const double q = sigmoid_clipped(validation_scores[static_cast<size_t>(j)]);
        // Every kept label other than 1 counts as class 0. With q = 0.8, label 1 costs about 0.223
        // and label 0 about 1.609.
        return label == 1 ? -correctly_rounded_log(q) : -correctly_rounded_log(1.0 - q);
    });
}

// ---------------------------------------------------------------- K classes

SoftmaxLoss::SoftmaxLoss(const int64_t* y_idx, int32_t n_rows, int32_t n_classes)
    : y_idx_(y_idx),
      n_rows_(n_rows),
      n_classes_(n_classes),
      round_probabilities_(static_cast<size_t>(n_rows) * static_cast<size_t>(n_classes)),
      validation_probabilities_(static_cast<size_t>(n_classes)) {}

std::vector<double> SoftmaxLoss::initial_scores(const std::vector<double>& weights) const {
    const size_t k = static_cast<size_t>(n_classes_);
    std::vector<double> class_weight(k, 0.0);
    for (size_t i = 0; i < weights.size(); ++i) {
        // The label is used directly as an index, so each training label must lie in 0 .. K - 1;
        // negative ones are skipped only in validation.
        const size_t label = static_cast<size_t>(y_idx_[i]);
        class_weight[label] = class_weight[label] + weights[i];
    }
    const double total_weight = weight_sum(weights);
    std::vector<double> scores(k);
    // A class without any weight has share 0, and the clip keeps its score from being log(0).
    // Shares 0.5, 0.25, 0.25 give about -0.693, -1.386, -1.386.
    for (size_t c = 0; c < k; ++c) scores[c] = correctly_rounded_log(clip_probability(weight_share(class_weight[c], total_weight)));
    return scores;
}

// Freezes the round's probabilities: scores are read row-major, turned into probabilities block by
// block, and stored transposed, one column per class.
void SoftmaxLoss::start_round(const std::vector<double>& scores, const Parallelism& parallelism) {
    const size_t k = static_cast<size_t>(n_classes_);
    const size_t n = static_cast<size_t>(n_rows_);
    for_rows(n, parallelism, [&](size_t first_row, size_t end_row) {
        // A few hundred rows at a time, row-major, then into the class columns.
        constexpr size_t kRowsAtATime = 256;
        // Allocated inside the run, so threads do not share this buffer; only the table is shared,
        // and each run writes its own rows of it.
        std::vector<double> rows(kRowsAtATime * k);
        for (size_t first = first_row; first < end_row; first += kRowsAtATime) {
            const size_t count = std::min(kRowsAtATime, end_row - first);
            softmax_clipped_rows(scores.data() + first * k, count, n_classes_, rows.data());
            for (size_t i = 0; i < count; ++i) {
                // With n = 1000 and k = 3, class 2 of row 5 is read from position 2 of its row in
                // the block and stored at 2 * 1000 + 5 = 2005.
                for (size_t c = 0; c < k; ++c) round_probabilities_[c * n + first + i] = rows[i * k + c];
            }
        }
    });
}

namespace {

// [label == c] - p. The indicator's bits (those of 1.0 or of +0.0) are
// masked in, not chosen: the compiler made every form of the choice a
// branch, which the rows' labels mispredicted (2.5 ns a row, five times the
// loop's cost without it).
double class_residual(int64_t label, size_t c, double probability) {
    const uint64_t same = static_cast<size_t>(label) == c ? 1 : 0;
    // 0 - 1 wraps to all ones and keeps the bits of 1.0; 0 - 0 keeps none, which is +0.0. With p =
    // 0.3 a matching row gets 0.7 and any other row -0.3.
    const uint64_t target_bits = (uint64_t{0} - same) & std::bit_cast<uint64_t>(1.0);
    return std::bit_cast<double>(target_bits) - probability;
}

// class_residual of n rows into residuals.
void class_residuals(const int64_t* labels, size_t c, const double* probabilities, size_t n, double* residuals) {
    for (size_t i = 0; i < n; ++i) residuals[i] = class_residual(labels[i], c, probabilities[i]);
}

}  // namespace

// The scores are ignored in favour of the table from start_round, so the trees of one round do not
// see each other's updates and their order does not change these targets.
void SoftmaxLoss::tree_targets(size_t tree_in_round, const std::vector<double>& /*scores*/,
                               std::vector<double>& residuals, std::vector<double>& probabilities,
                               const Parallelism& parallelism) const {
    const size_t c = tree_in_round;
    const double* class_probabilities = round_probabilities_.data() + c * static_cast<size_t>(n_rows_);
    for_rows(residuals.size(), parallelism, [&](size_t first, size_t end) {
        std::copy(class_probabilities + first, class_probabilities + end, probabilities.begin() + first);
        class_residuals(y_idx_ + first, c, class_probabilities + first, end - first, residuals.data() + first);
    });
}

void SoftmaxLoss::round_residuals(size_t first_class, size_t n_classes, size_t first_row, size_t n_rows,
                                  double* const* residuals) const {
    const size_t n = static_cast<size_t>(n_rows_);
    for (size_t c = 0; c < n_classes; ++c) {
        const size_t class_index = first_class + c;
        // Input is offset by first_row but output is not: row first_row lands in residuals[c][0],
        // whereas tree_targets writes at the row's own index.
        class_residuals(y_idx_ + first_row, class_index, round_probabilities_.data() + class_index * n + first_row,
                        n_rows, residuals[c]);
    }
}

double SoftmaxLoss::validation_loss(const ValidationSet<int64_t>& validation,
                                    const std::vector<double>& validation_scores) {
    const size_t k = static_cast<size_t>(n_classes_);
    return mean_over_seen_classes(validation, [&](int32_t j, int64_t label) {
        // One member buffer is overwritten for each row, so two validation_loss calls on the same
        // object must not overlap.
        softmax_clipped(validation_scores.data() + static_cast<size_t>(j) * k, n_classes_,
                        validation_probabilities_.data());
        // Clipping can move the sum of the K probabilities away from 1, so the true class is
        // divided by the actual sum.
        double total = 0.0;
        for (size_t c = 0; c < k; ++c) total = total + validation_probabilities_[c];
        return -correctly_rounded_log(validation_probabilities_[static_cast<size_t>(label)] / total);
    });
}

}  // namespace pexil
