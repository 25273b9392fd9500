#include "learner/node_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/numeric_constants.h"
#include "learner/gain_scan.h"

namespace pexil {

// ---------------------------------------------------------------- statistics

namespace {

double classification_curvature(double probability) {
    const double curvature = (1.0 - probability) * probability;
    return curvature > kCurvatureFloor ? curvature : kCurvatureFloor;
}

}  // namespace

NodeStatistics gather_node_statistics(const double* residuals, const double* probabilities,
                                      const double* weights, const std::vector<int32_t>& rows,
                                      bool regression) {
    NodeStatistics stats;
    gather_node_statistics(residuals, probabilities, weights, rows, regression, stats);
    return stats;
}

namespace {

// The gathering loop, with or without weights: each form the same
// arithmetic, a weight of 1.0 left out.
template <bool kWeightsAreOne>
void gather_rows(const double* residuals, const double* weights, const std::vector<int32_t>& rows,
                 NodeStatistics& stats) {
    const size_t m = rows.size();
    double* residual = stats.residual.data();
    double* weight = stats.weight.data();
    double* weighted_residual = stats.weighted_residual.data();
    double residual_mass = 0.0;
    double residual_sum = 0.0;
    double weight_sum = 0.0;
    bool has_positive = false;
    bool has_negative = false;
    // Three independent chains of additions, which run side by side.
    for (size_t i = 0; i < m; ++i) {
        const int32_t row = rows[i];
        residual[i] = residuals[row];
        if constexpr (kWeightsAreOne) {
            residual_mass += std::fabs(residual[i]);
            residual_sum += residual[i];
        } else {
            weight[i] = weights[row];
            weighted_residual[i] = weight[i] * residual[i];
            residual_mass += std::fabs(residual[i]) * weight[i];
            residual_sum += weighted_residual[i];
            weight_sum += weight[i];
        }
        has_positive = has_positive || residual[i] > 0.0;
        has_negative = has_negative || residual[i] < 0.0;
    }
    stats.residual_mass = residual_mass;
    stats.has_positive = has_positive;
    stats.has_negative = has_negative;
    stats.residual_sum = residual_sum;
    // The sum of b in regression, where b is w: m ones (exact in any order)
    // when every weight is 1.0.
    stats.curvature_sum = kWeightsAreOne ? static_cast<double>(m) : weight_sum;
}

}  // namespace

void gather_node_statistics(const double* residuals, const double* probabilities,
                            const double* weights, const std::vector<int32_t>& rows, bool regression,
                            NodeStatistics& stats) {
    const size_t m = rows.size();
    stats.regression = regression;
    stats.weights_are_one = weights == nullptr;
    stats.residual.resize(m);
    if (stats.weights_are_one) {
        stats.weight = ScratchVector<double>();
        stats.weighted_residual = ScratchVector<double>();
        gather_rows<true>(residuals, weights, rows, stats);
    } else {
        stats.weight.resize(m);
        stats.weighted_residual.resize(m);
        gather_rows<false>(residuals, weights, rows, stats);
    }
    if (regression) {
        stats.weighted_curvature = ScratchVector<double>();
        return;
    }
    stats.weighted_curvature.resize(m);
    double* weighted_curvature = stats.weighted_curvature.data();
    double curvature_sum = 0.0;
    for (size_t i = 0; i < m; ++i) {
        const double curvature = classification_curvature(probabilities[rows[i]]);
        weighted_curvature[i] = weights == nullptr ? curvature : curvature * weights[rows[i]];
        curvature_sum += weighted_curvature[i];
    }
    stats.curvature_sum = curvature_sum;
}

// ---------------------------------------------------------------- gain scan

int32_t scan_leaf_floor(int32_t min_samples_leaf) {
    return std::max<int32_t>(1, min_samples_leaf);
}

bool node_is_scannable(int32_t n_rows, int32_t min_samples_leaf) {
    return static_cast<int64_t>(n_rows) >= 2 * static_cast<int64_t>(scan_leaf_floor(min_samples_leaf));
}

ScanResult scan_thresholds(const double* node_keys, const int32_t* positions, const double* node_a,
                           const double* node_b, int32_t n_rows, double total_a, double total_b,
                           int32_t min_samples_leaf, double reg_lambda, double incumbent_gain) {
    const auto key_at = [node_keys, positions](int64_t k) { return node_keys[positions[k]]; };
    const auto key_rises_after = [&key_at](int64_t k) { return key_at(k + 1) > key_at(k); };
    ScanResult result = scan_through_positions(node_a, node_b, positions, [&](auto statistics) {
        return scan_sorted(key_rises_after, statistics, n_rows, total_a, total_b, min_samples_leaf, reg_lambda,
                           incumbent_gain);
    });
    if (result.accepted) {
        result.threshold = cut_threshold(key_at(result.position), key_at(result.position + 1));
    }
    return result;
}

// ---------------------------------------------------------------- leaf value

namespace {

// The Newton step from the two sums, clamped for classification.
double leaf_value_of_sums(double residual_sum, double curvature_sum, bool regression, double reg_lambda) {
    double value = residual_sum / ((reg_lambda + curvature_sum) + kLeafDenominatorFloor);
    if (regression) {
        return value;
    }
    if (!(value < kLeafValueBound)) value = kLeafValueBound;
    if (value < -kLeafValueBound) value = -kLeafValueBound;
    return value;
}

}  // namespace

double leaf_value(const NodeStatistics& stats, double reg_lambda) {
    return leaf_value_of_sums(stats.residual_sum, stats.curvature_sum, stats.regression, reg_lambda);
}

double leaf_value_of_rows(const double* residuals, const double* probabilities, const double* weights,
                          const std::vector<int32_t>& rows, bool regression, double reg_lambda) {
    double residual_sum = 0.0;
    double curvature_sum = 0.0;
    for (const int32_t row : rows) {
        // As gathered: a = w * g, and b = w in regression, c * w otherwise;
        // without weights a = g and b = 1.0 or c.
        if (weights == nullptr) {
            residual_sum += residuals[row];
            curvature_sum += regression ? 1.0 : classification_curvature(probabilities[row]);
            continue;
        }
        const double weight = weights[row];
        residual_sum += weight * residuals[row];
        curvature_sum += regression ? weight : classification_curvature(probabilities[row]) * weight;
    }
    return leaf_value_of_sums(residual_sum, curvature_sum, regression, reg_lambda);
}

}  // namespace pexil
