#pragma once
// What the training rows tell about each node of a fitted ensemble: how much
// weight reaches it, how much of its tree's output the split explains, and
// the feature importances built from these.
//
// The model keeps no statistics of its own, so they are recomputed from the
// training rows, routed exactly as prediction routes them: the rows go
// through the trees in blocks, by the prediction layout (flat_forest.h),
// which tells each row's leaf in every tree, and each leaf sums the weights
// and the weighted features of its rows. The cost is about one prediction
// over the training rows for the routing, and about two more for the sums:
// one addition per feature for each row and tree (measured: 0.65 s for
// 1,000,000 rows of 20 features through 100 trees of depth 3 on one
// thread, where a prediction takes 0.2 s), on the threads of a pool when
// one is given.
//
// The order of every sum is fixed, whatever the threads: the rows are cut
// into runs of consecutive rows (at most 64, by the row count and the
// model's size alone); a leaf adds its rows in row order within each run,
// then the runs' sums in order; an inner node's sums are its left child's
// plus its right child's. (A damaged record in which two splits share a
// child, which no fit makes, has no such children's sums: its rows are
// walked and added at every node they pass, in the same runs.) Without
// sample weights every cover is a count, exact in any order.

#include <cstdint>
#include <span>
#include <vector>

#include "common/worker_pool.h"
#include "core/feature_matrix.h"
#include "core/stop_request.h"
#include "core/tree_model.h"

namespace pexil {

// Named apart from the learner's NodeStatistics: both are linked into
// pexil._inspect, where one name for two types breaks the one-definition rule.
struct CoverAndGain {
    // Per node of every tree, the trees' nodes one after another in stored order.
    std::vector<double> cover;  // sum of the weights of the rows reaching the node
    // Inner nodes: cover_left * cover_right / cover * (mean_left - mean_right)^2,
    // where mean_* is the weighted mean leaf value of the rows on each side.
    // This is the part of the weighted sum of squares of the tree's output
    // (about its mean) that the split accounts for; the gains of a tree add
    // up to that sum of squares. Leaves and nodes no weight reaches: 0.
    std::vector<double> gain;
    // Per feature: the sum over inner nodes of the gain, an axis node's all
    // to its feature, an oblique node's shared in proportion to
    // |coef_j * (mean_left_j - mean_right_j)|, the weighted means of feature
    // j over each child's rows (missing values left out): each term's part
    // in the gap between the children's mean projections. Added tree by
    // tree, node by node in stored order. Not normalised.
    std::vector<double> importance;
    // Per oblique split of every tree (inner nodes that are not axis cuts,
    // in stored order), the weighted mean of each feature over the node's
    // rows, missing values left out: n_features values each, NaN where no
    // row has a value or the root does not reach the split.
    std::vector<double> oblique_means;
};

// weights: one per row, or null for all 1.0. With a pool in parallelism the
// runs of rows are shared among its threads: the same bits at every thread
// count (and at every vector width). stop_requested is asked between blocks
// of rows (PredictionInterrupted).
CoverAndGain cover_and_gain(std::span<const Tree> trees, int32_t n_features, const FeatureMatrix& X,
                            const double* weights, const Parallelism& parallelism = {},
                            const StopRequest& stop_requested = {});

// Per feature, the standard deviation of its values that are not NaN
// (divided by their count), NaN for a feature without such values:
// numpy.nanstd(X, axis=0) of a row-major X, bit for bit. Its sums run down
// the rows in order, as numpy's run along the rows of a C-ordered array:
// the mean first, then the squared deviations from it.
std::vector<double> feature_spread(const FeatureMatrix& X);

// Depth of every node of a tree (the root 0; nodes the root does not reach -1).
std::vector<int32_t> node_depths(const Tree& tree);

}  // namespace pexil
