#pragma once
// What the split searches and the leaf value read about one node: its rows'
// statistics gathered once in node order, the split candidate a search
// returns, the gain scan both searches share (so that their gains compare
// directly), and the Newton-step value of a leaf.

#include <cstdint>
#include <vector>

#include "common/scratch_vector.h"
#include "common/worker_pool.h"
#include "kernels/learner_kernels.h"
#include "learner/monotone.h"

namespace pexil {

// ---------------------------------------------------------------- statistics

// Every weight may be exactly 1.0 (a fit without sample weights): the
// learner is then given no weights (null), and nothing stores or reads
// them. Each product with a weight of 1.0 is the other factor, bit for bit,
// and a sum of ones is the count in any order, so the results keep their
// bits.
struct NodeStatistics {
    ScratchVector<double> residual;            // g
    ScratchVector<double> weight;              // w; empty when every w is 1.0
    ScratchVector<double> weighted_residual;   // a = w * g; empty when every w is 1.0 (a = g)
    // b = c * w; left empty for unit curvature, where c is 1.0 and b is w
    // itself (1.0 * w changes no bit).
    ScratchVector<double> weighted_curvature;
    bool regression = false;  // unit curvature
    bool weights_are_one = false;
    // Summed as the rows are gathered, in node order: S = sum |g| * w, and
    // whether some residual is > 0 and some < 0 (zero and NaN count as
    // neither), which the stop rules read.
    double residual_mass = 0.0;
    bool has_positive = false;
    bool has_negative = false;
    // Also summed as the rows are gathered, in node order from 0.0: the sums
    // of a and of b (1.0 where b is absent), which the leaf value and the
    // axis search's totals read.
    double residual_sum = 0.0;
    double curvature_sum = 0.0;

    int32_t size() const { return static_cast<int32_t>(residual.size()); }
    // w, or null when every w is 1.0.
    const double* weights() const { return weights_are_one ? nullptr : weight.data(); }
    // a, in node order.
    const double* weighted_residuals() const {
        return weights_are_one ? residual.data() : weighted_residual.data();
    }
    // b, in node order, or null when every b is 1.0 (regression without
    // weights).
    const double* curvature_weights() const { return regression ? weights() : weighted_curvature.data(); }
};

// Where each row's curvature c (the loss's second derivative in the score)
// comes from: 1.0 for every row (least squares and the losses whose trees
// are fitted to a bounded gradient), p(1 - p) of the row's probability p
// (the logistic and softmax losses) floored at kCurvatureFloor, where a NaN
// product also takes the floor, or the loss's own per-row value, read as
// given (the log-link losses and custom objectives, which floor it). A
// curvature of 1.0 everywhere is the one kind whose leaves are not clamped.
struct RowCurvature {
    enum class Kind { unit, of_probability, given };
    Kind kind = Kind::unit;
    const double* values = nullptr;  // per training row: p, or c itself; null for unit

    static RowCurvature unit() { return {}; }
    static RowCurvature of_probabilities(const double* probabilities) {
        return {Kind::of_probability, probabilities};
    }
    static RowCurvature given(const double* curvatures) { return {Kind::given, curvatures}; }
    // The learner's older spelling: regression means unit curvature.
    static RowCurvature of(const double* probabilities, bool regression) {
        return regression ? unit() : of_probabilities(probabilities);
    }
    bool is_unit() const { return kind == Kind::unit; }
};

// residuals and weights are the learner's full per-row inputs (weights null
// when every one is 1.0), curvature says what each row's c is; rows picks
// the node's rows in node order.
NodeStatistics gather_node_statistics(const double* residuals, const RowCurvature& curvature,
                                      const double* weights, const std::vector<int32_t>& rows);

// The same, into a record reused from node to node (its buffers are kept).
void gather_node_statistics(const double* residuals, const RowCurvature& curvature,
                            const double* weights, const std::vector<int32_t>& rows,
                            NodeStatistics& stats, const Parallelism& parallelism = {});

// The forms with the curvature of RowCurvature::of(probabilities, regression).
NodeStatistics gather_node_statistics(const double* residuals, const double* probabilities,
                                      const double* weights, const std::vector<int32_t>& rows,
                                      bool regression);
void gather_node_statistics(const double* residuals, const double* probabilities,
                            const double* weights, const std::vector<int32_t>& rows, bool regression,
                            NodeStatistics& stats, const Parallelism& parallelism = {});

// What the stop rules read of a node's residuals (the fields of
// NodeStatistics of the same names), for a caller that sums them without
// gathering the node: the roots of the trees of one round, one per class.
struct ResidualSummary {
    double residual_mass = 0.0;
    bool has_positive = false;
    bool has_negative = false;
};

// Adds the next m rows in node order, their residuals and weights (null when
// every one is 1.0) given in node order, with the arithmetic of
// gather_node_statistics.
void add_to_summary(ResidualSummary& summary, const double* residual, const double* weight, int32_t m);

// The node as the split searches see it: the training matrix, the node's rows
// in node order and their gathered statistics. Everything is borrowed.
struct NodeView {
    const double* features = nullptr;  // row-major, n_features per row
    int32_t n_features = 0;
    const int32_t* rows = nullptr;
    int32_t n_rows = 0;
    const NodeStatistics* stats = nullptr;
    // The kernels the searches of the node run, those of the fit.
    const LearnerKernels* kernels = &default_learner_kernels();
    // Where the searches' passes may run their chunks: the fit's.
    Parallelism parallelism;
    // The fit's monotone constraints (null: none) and the bounds of the
    // node's leaf values under them.
    const MonotoneConstraints* monotone = nullptr;
    LeafBounds bounds;

    double feature(int32_t position, int32_t feature_index) const {
        return features[static_cast<int64_t>(rows[position]) * n_features + feature_index];
    }
};

// ---------------------------------------------------------------- candidate

// The result of a split search for one node; a search that finds nothing
// returns an empty std::optional<SplitCandidate>.
struct SplitCandidate {
    // One per feature; one-hot for an axis split.
    std::vector<double> coefficients;
    // Rows whose projection is <= threshold go left (the node stores
    // bias_for_threshold(threshold)).
    double threshold = 0.0;
    // Always > 0 in a candidate that exists.
    double gain = 0.0;
    // The key each node row was sorted by, in node order: split_projection()
    // of the row, as traversal computes it. The partition uses these values,
    // never recomputed ones.
    ScratchVector<double> projections;
};

// ---------------------------------------------------------------- leaf value

// sum(w * g) / ((reg_lambda + sum(curvature weight)) + kLeafDenominatorFloor),
// sums in node order, for the kind of fit the statistics were gathered for.
// Unit curvature uses the weights themselves and is not clamped; any other
// uses c * w and is clamped to +-kLeafValueBound, NaN becoming
// +kLeafValueBound.
double leaf_value(const NodeStatistics& stats, double reg_lambda);

// The value of those sums: sum(w * g) and sum(curvature weight) in node
// order, regression (unit curvature) unclamped.
double leaf_value_of_sums(double residual_sum, double curvature_sum, bool regression, double reg_lambda);

// The same value read straight from the learner's per-row inputs (as
// gather_node_statistics takes them), for a node known to be a leaf before
// its statistics are gathered: the same products and sums, without storing
// them.
double leaf_value_of_rows(const double* residuals, const RowCurvature& curvature, const double* weights,
                          const std::vector<int32_t>& rows, double reg_lambda);
double leaf_value_of_rows(const double* residuals, const double* probabilities, const double* weights,
                          const std::vector<int32_t>& rows, bool regression, double reg_lambda);

}  // namespace pexil
