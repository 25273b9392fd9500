#pragma once
// Per-row quantities of one node, gathered once in node order so that the
// split searches and the leaf value read contiguous copies instead of
// indexing the full training arrays again.

#include <cstdint>
#include <vector>

namespace pexil {

// 1.0 in regression; otherwise p(1 - p) floored at 1e-10, where a NaN
// product also takes the floor.
double row_curvature(double probability, bool regression);

struct NodeStatistics {
    std::vector<double> residual;            // g
    std::vector<double> weight;              // w
    std::vector<double> weighted_residual;   // a = w * g
    std::vector<double> weighted_curvature;  // b = c * w

    int32_t size() const { return static_cast<int32_t>(residual.size()); }
};

// g, h and w are the learner's full per-row inputs; rows picks the node's rows
// in node order.
NodeStatistics gather_node_statistics(const double* g, const double* h, const double* w,
                                      const std::vector<int32_t>& rows, bool regression);

// The node as the split searches see it: the training matrix, the node's rows
// in node order and their gathered statistics. Everything is borrowed.
struct NodeView {
    const double* features = nullptr;  // row-major, n_features per row
    int32_t n_features = 0;
    const int32_t* rows = nullptr;
    int32_t n_rows = 0;
    const NodeStatistics* stats = nullptr;

    double feature(int32_t position, int32_t feature_index) const {
        return features[static_cast<int64_t>(rows[position]) * n_features + feature_index];
    }
};

}  // namespace pexil
