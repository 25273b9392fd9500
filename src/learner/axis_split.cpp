#include "learner/axis_split.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "learner/key_order.h"

namespace pexil {

// ---------------------------------------------------------------- sorted orders

FeatureOrders presort_features(const NodeView& node) {
    FeatureOrders orders;
    orders.n_rows = node.n_rows;
    orders.positions.resize(static_cast<size_t>(node.n_rows) * static_cast<size_t>(node.n_features));
    std::vector<double> column(static_cast<size_t>(node.n_rows));
    for (int32_t f = 0; f < node.n_features; ++f) {
        for (int32_t k = 0; k < node.n_rows; ++k) {
            column[k] = node.feature(k, f);
        }
        const std::vector<int32_t> order = stable_key_order(column.data(), node.n_rows);
        std::copy(order.begin(), order.end(),
                  orders.positions.begin() + static_cast<int64_t>(f) * node.n_rows);
    }
    return orders;
}

ChildOrders split_feature_orders(const FeatureOrders& parent, int32_t n_features,
                                 const std::vector<uint8_t>& goes_left) {
    // Position of every parent row inside the child list it went to.
    const int32_t m = parent.n_rows;
    std::vector<int32_t> child_position(static_cast<size_t>(m));
    int32_t left_count = 0;
    int32_t right_count = 0;
    for (int32_t k = 0; k < m; ++k) {
        child_position[k] = goes_left[k] ? left_count++ : right_count++;
    }
    ChildOrders children;
    children.left.n_rows = left_count;
    children.right.n_rows = right_count;
    children.left.positions.resize(static_cast<size_t>(left_count) * static_cast<size_t>(n_features));
    children.right.positions.resize(static_cast<size_t>(right_count) * static_cast<size_t>(n_features));
    for (int32_t f = 0; f < n_features; ++f) {
        const int32_t* order = parent.order_of(f);
        int32_t* left_out = children.left.positions.data() + static_cast<int64_t>(f) * left_count;
        int32_t* right_out = children.right.positions.data() + static_cast<int64_t>(f) * right_count;
        for (int32_t k = 0; k < m; ++k) {
            const int32_t position = order[k];
            if (goes_left[position]) {
                *left_out++ = child_position[position];
            } else {
                *right_out++ = child_position[position];
            }
        }
    }
    return children;
}

// ---------------------------------------------------------------- search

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
