#pragma once
// A hand-made node for split-search tests: the rows 0 .. m-1 of a small
// row-major matrix, with unit weights unless given.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "learner/node_statistics.h"

namespace pexil {

// 0, 1, ..., n - 1: statistics already in sorted order, read through the
// scans' positions.
inline std::vector<int32_t> identity_order(size_t n) {
    std::vector<int32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    return order;
}

struct NodeFixture {
    std::vector<double> features;
    int32_t n_features = 0;
    std::vector<double> residuals;
    std::vector<double> weights;
    std::vector<int32_t> rows;
    NodeStatistics stats;

    NodeFixture(std::vector<double> x, int32_t d, std::vector<double> g, std::vector<double> w = {})
        : features(std::move(x)), n_features(d), residuals(std::move(g)), weights(std::move(w)) {
        if (weights.empty()) weights.assign(residuals.size(), 1.0);
        rows.resize(residuals.size());
        std::iota(rows.begin(), rows.end(), 0);
        const std::vector<double> ones(residuals.size(), 1.0);
        stats = gather_node_statistics(residuals.data(), ones.data(), weights.data(), rows, true);
    }

    // S = sum |g| * w in node order, as the stop rules compute it.
    double residual_mass() const {
        double mass = 0.0;
        for (size_t i = 0; i < residuals.size(); ++i) mass += std::fabs(residuals[i]) * weights[i];
        return mass;
    }

    NodeView view() const {
        return NodeView{features.data(), n_features, rows.data(), static_cast<int32_t>(rows.size()), &stats};
    }
};

}  // namespace pexil
