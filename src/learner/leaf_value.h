#pragma once
// The Newton-step value of a leaf.

#include "learner/node_statistics.h"

namespace pexil {

// sum(w * g) / ((reg_lambda + sum(curvature weight)) + 1e-10), sums in node
// order. Regression uses the weights themselves and is not clamped;
// classification uses c * w and is clamped to [-20, 20], NaN becoming 20.
double leaf_value(const NodeStatistics& stats, bool regression, double reg_lambda);

}  // namespace pexil
