#pragma once
// Per row, what each input column contributes to the raw score, and the leaf
// each row reaches in every tree.
//
// The game of one tree and one row x: the value of a coalition S of input
// columns follows the tree from the root; at a leaf it is the leaf value; at
// an inner node that reads only columns in S (F_n: the input columns of its
// nonzero coefficients), x's own branch is taken; at any other node, the
// cover-weighted mean of both children (b_n: each child's share of the
// training weight that reached the two). Nodes that read one column each
// give exactly the path-dependent game of tree SHAP.
//
// Exact Shapley values. A leaf's value in the game is a product over its path
// of b_n + (a_n - b_n) [F_n within S] (a_n: 1 where x goes toward the leaf).
// Expanded over the subsets D of the path, it is a sum of unanimity games on
// the unions T_D of the F_n, whose Shapley value is the coefficient divided by
// |T_D| for each column of T_D. Grouped by the deepest node m of D, the
// leaves below m sum to (a_left(m) - b_left(m)) (E_left - E_right) times the
// factors of m's ancestors (b or a - b toward m), where E is a subtree's
// cover-weighted mean output. So a row costs, per tree, one product per
// (inner node, subset of its ancestors): sum over inner nodes of
// 2^depth, 21 for a full tree of depth 3, about 4^depth / 3 for depth d.
// The coefficients of equal unions are added before they are shared.
//
// The path attribution: along x's path, each node's change of expected
// value from it to the child x takes, shared among the node's input columns
// by |coef_j (x_j - mean_j)| (mean_j: the node's training mean of encoded
// feature j), or by |coef_j| spread_j where no means are given; an axis node
// gives all of it to its one column.
//
// Both: the last column holds the expected value (the initial score plus
// the cover-weighted mean output of every tree), so each row's values add up
// to its raw score. A node that reads no column (all coefficients zero)
// routes every row alike; its part stays in the last column.
//
// Order of the sums, the same at every thread count (rows are shared among
// threads, each row written by one): per tree, each union's coefficient
// summed from 0.0 over its terms in node order and ascending subset, then
// shared out (coefficient / |union| * factor) union by union in the order
// they were first met; a path step's terms summed in feature order, each
// column given weight * (step / total); per row the trees in stored order,
// the expected value of each first.

#include <cstdint>
#include <span>
#include <vector>

#include "common/worker_pool.h"
#include "kernels/vector_width.h"
#include "core/feature_matrix.h"
#include "core/stop_request.h"
#include "core/tree_model.h"

namespace pexil {

enum class ContributionMethod { kShapley, kPath };

// The most (inner node, ancestor subset) terms of one tree the exact values
// are computed for: a full tree of depth 11 has 1.4M, one of depth 12 5.6M.
constexpr int64_t kMostShapleyTermsPerTree = int64_t{1} << 22;

struct ContributionModel {
    std::span<const Tree> trees;
    int32_t n_features = 0;                 // encoded features the trees read
    int32_t columns = 1;                    // score columns; tree t adds to t mod columns
    double factor = 1.0;                    // every leaf value is multiplied by it
    std::span<const double> initial_scores; // one per score column
    std::span<const double> cover;          // per node of every tree, in stored order
    std::span<const int32_t> input_of_feature;  // per encoded feature, its input column
    int32_t n_inputs = 0;
    // The path attribution's weights: per oblique inner node of every tree
    // (stored order), n_features training means (NaN where none); empty to
    // share by |coef_j| * spread[j] instead.
    std::span<const double> oblique_means;
    std::span<const double> spread;         // per encoded feature
    // The vector instructions of the path attribution's dense splits; every
    // width gives the same bits.
    VectorWidth vector_width = default_vector_width();
};

// n_rows x columns x (n_inputs + 1) values, row-major. Throws
// std::invalid_argument for inputs that do not match the model (counts,
// columns out of range, negative cover), a tree in which two splits share a
// child, or, for the exact values, a tree with more than
// kMostShapleyTermsPerTree terms.
std::vector<double> contributions(const ContributionModel& model, ContributionMethod method, const FeatureMatrix& X,
                                  const Parallelism& parallelism = {}, const StopRequest& stop_requested = {});

// Per row and tree (row-major), the index of the leaf the row reaches, -1
// for a tree without a root.
std::vector<int32_t> leaf_indices(std::span<const Tree> trees, const FeatureMatrix& X,
                                  const Parallelism& parallelism = {});

}  // namespace pexil
