#include "learner/stop_rules.h"
#include "common/numeric_constants.h"

#include <cmath>

namespace pexil {

namespace {

// Zero and NaN residuals count as neither sign.
bool residuals_have_both_signs(const std::vector<double>& residuals) {
    bool any_positive = false;
    bool any_negative = false;
    for (double residual : residuals) {
        any_positive = any_positive || residual > 0.0;
        any_negative = any_negative || residual < 0.0;
    }
    return any_positive && any_negative;
}

}  // namespace

std::optional<double> splittable_residual_mass(const NodeStatistics& stats, int32_t depth,
                                               const GrowthLimits& limits) {
    if (depth >= limits.max_depth || stats.size() < limits.min_samples_split ||
        !residuals_have_both_signs(stats.residual)) {
        return std::nullopt;
    }
    double residual_mass = 0.0;
    for (int32_t i = 0; i < stats.size(); ++i) {
        residual_mass += std::fabs(stats.residual[i]) * stats.weight[i];
    }
    // Also the divisor of the SEFR row weights; a NaN mass does not stop here.
    if (residual_mass <= kMinResidualMass) {
        return std::nullopt;
    }
    return residual_mass;
}

}  // namespace pexil
