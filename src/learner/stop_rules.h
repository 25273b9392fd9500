#pragma once
// Whether a node may be split at all, before any split is searched.

#include <cstdint>
#include <optional>

#include "learner/node_statistics.h"

namespace pexil {

struct GrowthLimits {
    int32_t max_depth = 3;
    int32_t min_samples_leaf = 10;
    int32_t min_samples_split = 2;
};

// The node's residual mass S = sum |g_i| * w_i (node order) when it may split;
// none when it must become a leaf: at max_depth, fewer than min_samples_split
// rows, residuals not of both signs, or S <= 1e-15.
std::optional<double> splittable_residual_mass(const NodeStatistics& stats, int32_t depth,
                                               const GrowthLimits& limits);

}  // namespace pexil
