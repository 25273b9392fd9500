/*
 * Sums a node's per-row arrays in one pass, divides the residual sum by the regularised curvature
 * sum, and returns the quotient, clamped unless the node is a regression one.
 */
#include "learner/leaf_value.h"
#include "common/numeric_constants.h"

namespace pexil {

double leaf_value(const NodeStatistics& stats, bool regression, double reg_lambda) {
    double residual_sum = 0.0;
    double curvature_sum = 0.0;
    for (int32_t i = 0; i < stats.size(); ++i) {
        residual_sum += stats.weighted_residual[i];
        curvature_sum += regression ? stats.weight[i] : stats.weighted_curvature[i];
    }
    double value = residual_sum / ((reg_lambda + curvature_sum) + kLeafDenominatorFloor);
    if (regression) {
        return value;
    }
    // NaN fails the < test, so the negation sends it to the upper bound.
    if (!(value < kLeafValueBound)) value = kLeafValueBound;
    if (value < -kLeafValueBound) value = -kLeafValueBound;
    return value;
}

}  // namespace pexil
