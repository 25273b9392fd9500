#include "learner/node_statistics.h"
#include "common/numeric_constants.h"

#include <cstddef>

namespace pexil {

double row_curvature(double probability, bool regression) {
    if (regression) {
        return 1.0;
    }
    const double curvature = (1.0 - probability) * probability;
    return curvature > kCurvatureFloor ? curvature : kCurvatureFloor;
}

NodeStatistics gather_node_statistics(const double* g, const double* h, const double* w,
                                      const std::vector<int32_t>& rows, bool regression) {
    NodeStatistics stats;
    const size_t m = rows.size();
    stats.residual.resize(m);
    stats.weight.resize(m);
    stats.weighted_residual.resize(m);
    stats.weighted_curvature.resize(m);
    for (size_t i = 0; i < m; ++i) {
        const int32_t row = rows[i];
        stats.residual[i] = g[row];
        stats.weight[i] = w[row];
        stats.weighted_residual[i] = stats.weight[i] * stats.residual[i];
        stats.weighted_curvature[i] = row_curvature(h[row], regression) * stats.weight[i];
    }
    return stats;
}

}  // namespace pexil
