#include "learner/node_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/numeric_constants.h"

namespace pexil {

// ---------------------------------------------------------------- statistics

namespace {

// p * (1 - p), raised to the floor: p = 0.5 gives 0.25, while p = 0 or 1 gives a product of 0. A
// NaN probability fails the comparison and takes the floor as well.
double classification_curvature(double probability) {
    const double curvature = (1.0 - probability) * probability;
    return curvature > kCurvatureFloor ? curvature : kCurvatureFloor;
}

}  // namespace

namespace {

// One row of a node's residual summary, in node order: S adds |g| * w (|g|
// alone when every weight is 1.0), and the signs are noted (zero and NaN are
// neither). The gathering loop and add_to_summary both sum through here.
template <bool kWeightsAreOne>
inline void summarize_row(ResidualSummary& summary, double residual, double weight) {
    if constexpr (kWeightsAreOne) {
        summary.residual_mass += std::fabs(residual);
    } else {
        summary.residual_mass += std::fabs(residual) * weight;
    }
    summary.has_positive = summary.has_positive || residual > 0.0;
    summary.has_negative = summary.has_negative || residual < 0.0;
}

using CurvatureKind = RowCurvature::Kind;

// Row's curvature c for a kind other than unit.
template <CurvatureKind kKind>
inline double row_curvature(const double* values, int32_t row) {
    if constexpr (kKind == CurvatureKind::of_probability) {
        return classification_curvature(values[row]);
    } else {
        return values[row];
    }
}

// One row of a node's statistics, gathered into node position i: its
// residual, its weight and a = w * g (a weight of 1.0 left out), and unless
// the curvature is 1.0 everywhere its curvature weight b = c * w.
template <bool kWeightsAreOne, CurvatureKind kKind>
inline void gather_row(const double* residuals, const double* curvature_values, const double* weights,
                       int32_t row, size_t i, NodeStatistics& stats) {
    stats.residual[i] = residuals[row];
    if constexpr (!kWeightsAreOne) {
        stats.weight[i] = weights[row];
        stats.weighted_residual[i] = stats.weight[i] * stats.residual[i];
    }
    if constexpr (kKind != CurvatureKind::unit) {
        const double curvature = row_curvature<kKind>(curvature_values, row);
        stats.weighted_curvature[i] = kWeightsAreOne ? curvature : curvature * stats.weight[i];
    }
}

// The node's sums, node position i added to them: the residual summary, the
// sum of a and the sum of b (which in regression is the weights').
struct NodeSums {
    ResidualSummary summary;
    double residual_sum = 0.0;
    double curvature_sum = 0.0;

    template <bool kWeightsAreOne, bool kRegression>
    void add(const NodeStatistics& stats, size_t i) {
        if constexpr (kWeightsAreOne) {
            summarize_row<true>(summary, stats.residual[i], 1.0);
            residual_sum += stats.residual[i];
        } else {
            summarize_row<false>(summary, stats.residual[i], stats.weight[i]);
            residual_sum += stats.weighted_residual[i];
        }
        if constexpr (!kRegression) {
            curvature_sum += stats.weighted_curvature[i];
        } else if constexpr (!kWeightsAreOne) {
            curvature_sum += stats.weight[i];  // b is w
        }
    }

    template <bool kWeightsAreOne, bool kRegression>
    void store(NodeStatistics& stats, size_t m) const {
        stats.residual_mass = summary.residual_mass;
        stats.has_positive = summary.has_positive;
        stats.has_negative = summary.has_negative;
        stats.residual_sum = residual_sum;
        // In regression without weights every b is 1.0: the sum of m ones is
        // m, exact in any order.
        stats.curvature_sum = kRegression && kWeightsAreOne ? static_cast<double>(m) : curvature_sum;
    }
};

// Fewest node rows for which the gathering goes to the fit's threads.
constexpr int64_t kRowsPerThread = 16384;

// With or without weights, of each kind of curvature: each form the same
// arithmetic, a weight of 1.0 left out (the unit kind's is regression's). On one thread the rows are
// gathered and summed in one loop (the sums' chains of additions run beside
// the gathering); on several, runs of rows are gathered on the threads and
// then summed in node order, the same additions in the same order.
template <bool kWeightsAreOne, CurvatureKind kKind>
void gather_rows(const double* residuals, const double* curvature_values, const double* weights,
                 const std::vector<int32_t>& rows, NodeStatistics& stats, const Parallelism& parallelism) {
    constexpr bool kRegression = kKind == CurvatureKind::unit;
    const size_t m = rows.size();
    NodeSums sums;
    if (parallelism.chunk_count(static_cast<int64_t>(m), kRowsPerThread) <= 1) {
        for (size_t i = 0; i < m; ++i) {
            gather_row<kWeightsAreOne, kKind>(residuals, curvature_values, weights, rows[i], i, stats);
            sums.add<kWeightsAreOne, kRegression>(stats, i);
        }
    } else {
        parallelism.for_ranges(static_cast<int64_t>(m), kRowsPerThread, [&](int64_t first, int64_t end) {
            for (size_t i = static_cast<size_t>(first); i < static_cast<size_t>(end); ++i) {
                gather_row<kWeightsAreOne, kKind>(residuals, curvature_values, weights, rows[i], i, stats);
            }
        });
        for (size_t i = 0; i < m; ++i) sums.add<kWeightsAreOne, kRegression>(stats, i);
    }
    sums.store<kWeightsAreOne, kRegression>(stats, m);
}

}  // namespace

// Here residual and weight are indexed by node position, not by row. The sums continue from what
// summary already holds, so a node fed in consecutive pieces goes through the same sequence of
// additions as one gathering loop.
void add_to_summary(ResidualSummary& summary, const double* residual, const double* weight, int32_t m) {
    if (weight == nullptr) {
        for (int32_t i = 0; i < m; ++i) summarize_row<true>(summary, residual[i], 1.0);
    } else {
        for (int32_t i = 0; i < m; ++i) summarize_row<false>(summary, residual[i], weight[i]);
    }
}

namespace {

template <bool kWeightsAreOne>
void gather_rows_of_kind(const double* residuals, const RowCurvature& curvature, const double* weights,
                         const std::vector<int32_t>& rows, NodeStatistics& stats, const Parallelism& parallelism) {
    switch (curvature.kind) {
        case CurvatureKind::unit:
            gather_rows<kWeightsAreOne, CurvatureKind::unit>(residuals, nullptr, weights, rows, stats, parallelism);
            return;
        case CurvatureKind::of_probability:
            gather_rows<kWeightsAreOne, CurvatureKind::of_probability>(residuals, curvature.values, weights, rows,
                                                                       stats, parallelism);
            return;
        case CurvatureKind::given:
            gather_rows<kWeightsAreOne, CurvatureKind::given>(residuals, curvature.values, weights, rows, stats,
                                                              parallelism);
            return;
    }
}

}  // namespace

void gather_node_statistics(const double* residuals, const RowCurvature& curvature, const double* weights,
                            const std::vector<int32_t>& rows, NodeStatistics& stats,
                            const Parallelism& parallelism) {
    const size_t m = rows.size();
    const bool regression = curvature.is_unit();
    stats.regression = regression;
    stats.weights_are_one = weights == nullptr;
    stats.residual.resize(m);
    const auto keep_if = [m](bool needed, ScratchVector<double>& array) {
        if (needed) {
            array.resize(m);
        } else {
            array = ScratchVector<double>();
        }
    };
    keep_if(!stats.weights_are_one, stats.weight);
    keep_if(!stats.weights_are_one, stats.weighted_residual);
    keep_if(!regression, stats.weighted_curvature);
    if (stats.weights_are_one) {
        gather_rows_of_kind<true>(residuals, curvature, weights, rows, stats, parallelism);
    } else {
        gather_rows_of_kind<false>(residuals, curvature, weights, rows, stats, parallelism);
    }
}

NodeStatistics gather_node_statistics(const double* residuals, const RowCurvature& curvature,
                                      const double* weights, const std::vector<int32_t>& rows) {
    NodeStatistics stats;
    gather_node_statistics(residuals, curvature, weights, rows, stats);
    return stats;
}

void gather_node_statistics(const double* residuals, const double* probabilities, const double* weights,
                            const std::vector<int32_t>& rows, bool regression, NodeStatistics& stats,
                            const Parallelism& parallelism) {
    gather_node_statistics(residuals, RowCurvature::of(probabilities, regression), weights, rows, stats,
                           parallelism);
}

NodeStatistics gather_node_statistics(const double* residuals, const double* probabilities,
                                      const double* weights, const std::vector<int32_t>& rows,
                                      bool regression) {
    return gather_node_statistics(residuals, RowCurvature::of(probabilities, regression), weights, rows);
}

// ---------------------------------------------------------------- leaf value

// The Newton step from the two sums, clamped for classification.
double leaf_value_of_sums(double residual_sum, double curvature_sum, bool regression, double reg_lambda) {
    // The small constant keeps the denominator above zero when lambda and the curvature sum are
    // both 0; an empty node then gives 0. Sums 3 and 2 with lambda 1 give about 1.
    double value = residual_sum / ((reg_lambda + curvature_sum) + kLeafDenominatorFloor);
    if (regression) {
        return value;
    }
    // A residual sum of 5 over curvature 0.1 with lambda 0 is about 50 and becomes the upper
    // bound.
    if (!(value < kLeafValueBound)) value = kLeafValueBound;
    if (value < -kLeafValueBound) value = -kLeafValueBound;
    return value;
}

// Needs stats already gathered: the sums and the regression flag are both taken from there.
double leaf_value(const NodeStatistics& stats, double reg_lambda) {
    return leaf_value_of_sums(stats.residual_sum, stats.curvature_sum, stats.regression, reg_lambda);
}

double leaf_value_of_rows(const double* residuals, const RowCurvature& curvature, const double* weights,
                          const std::vector<int32_t>& rows, double reg_lambda) {
    const bool regression = curvature.is_unit();
    const auto curvature_of = [&](int32_t row) {
        return curvature.kind == CurvatureKind::of_probability ? classification_curvature(curvature.values[row])
                                                                : curvature.values[row];
    };
    double residual_sum = 0.0;
    double curvature_sum = 0.0;
    for (const int32_t row : rows) {
        // As gathered: a = w * g, and b = w for unit curvature, c * w
        // otherwise; without weights a = g and b = 1.0 or c.
        if (weights == nullptr) {
            residual_sum += residuals[row];
            curvature_sum += regression ? 1.0 : curvature_of(row);
            continue;
        }
        const double weight = weights[row];
        residual_sum += weight * residuals[row];
        curvature_sum += regression ? weight : curvature_of(row) * weight;
    }
    return leaf_value_of_sums(residual_sum, curvature_sum, regression, reg_lambda);
}

double leaf_value_of_rows(const double* residuals, const double* probabilities, const double* weights,
                          const std::vector<int32_t>& rows, bool regression, double reg_lambda) {
    return leaf_value_of_rows(residuals, RowCurvature::of(probabilities, regression), weights, rows, reg_lambda);
}

}  // namespace pexil
