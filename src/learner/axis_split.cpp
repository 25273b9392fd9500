#include "learner/axis_split.h"

#include <cstddef>
#include <limits>

#include "learner/gain_scan.h"
#include "learner/key_order.h"

namespace pexil {

namespace {

// Buffers of one node's search, refilled for every candidate feature.
struct FeatureScanBuffers {
    std::vector<double> column;  // the feature's values in node order
    std::vector<double> sorted_keys;
    std::vector<double> sorted_a;
    std::vector<double> sorted_b;

    explicit FeatureScanBuffers(int32_t m)
        : column(static_cast<size_t>(m)),
          sorted_keys(static_cast<size_t>(m)),
          sorted_a(static_cast<size_t>(m)),
          sorted_b(static_cast<size_t>(m)) {}
};

void fill_sorted_arrays(const NodeView& node, const int32_t* order, FeatureScanBuffers& buffers) {
    const NodeStatistics& stats = *node.stats;
    for (int32_t k = 0; k < node.n_rows; ++k) {
        const int32_t position = order[k];
        buffers.sorted_keys[k] = buffers.column[position];
        buffers.sorted_a[k] = stats.weighted_residual[position];
        buffers.sorted_b[k] = stats.weighted_curvature[position];
    }
}

}  // namespace

std::optional<SplitCandidate> axis_candidate(const NodeView& node,
                                             const std::vector<int32_t>& features,
                                             int32_t min_samples_leaf, double reg_lambda,
                                             const FeatureOrders* presorted) {
    const int32_t m = node.n_rows;
    if (!node_is_scannable(m, min_samples_leaf)) {
        return std::nullopt;
    }
    const NodeStatistics& stats = *node.stats;
    // Totals in node order, once for all features.
    double total_a = 0.0;
    double total_b = 0.0;
    for (int32_t i = 0; i < m; ++i) {
        total_a += stats.weighted_residual[i];
        total_b += stats.weighted_curvature[i];
    }

    FeatureScanBuffers buffers(m);
    double best_gain = -std::numeric_limits<double>::infinity();
    int32_t best_feature = -1;
    double best_threshold = 0.0;
    for (int32_t feature : features) {
        for (int32_t k = 0; k < m; ++k) {
            buffers.column[k] = node.feature(k, feature);
        }
        std::vector<int32_t> sorted_here;
        const int32_t* order = nullptr;
        if (presorted != nullptr) {
            order = presorted->order_of(feature);
        } else {
            sorted_here = stable_key_order(buffers.column.data(), m);
            order = sorted_here.data();
        }
        fill_sorted_arrays(node, order, buffers);
        const ScanResult scan =
            scan_thresholds(buffers.sorted_keys.data(), buffers.sorted_a.data(),
                            buffers.sorted_b.data(), m, total_a, total_b, min_samples_leaf,
                            reg_lambda, best_gain);
        if (scan.accepted) {
            best_gain = scan.gain;
            best_feature = feature;
            best_threshold = scan.threshold;
        }
    }
    if (best_feature < 0 || !(best_gain > 0.0)) {
        return std::nullopt;
    }

    SplitCandidate candidate;
    candidate.coefficients.assign(static_cast<size_t>(node.n_features), 0.0);
    candidate.coefficients[best_feature] = 1.0;
    candidate.threshold = best_threshold;
    candidate.gain = best_gain;
    candidate.projections.resize(static_cast<size_t>(m));
    for (int32_t k = 0; k < m; ++k) {
        candidate.projections[k] = node.feature(k, best_feature);
    }
    return candidate;
}

}  // namespace pexil
