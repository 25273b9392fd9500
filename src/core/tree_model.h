#pragma once
// Fitted-model records: trees of hyperplane splits and the two ensembles.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pexil {

struct TreeNode {
    bool is_leaf = true;
    double value = 0.0;
    // One coefficient per feature on inner nodes (one-hot for an axis split);
    // empty on leaves.
    std::vector<double> coef;
    double bias = 0.0;
    int32_t left = -1;   // taken when coef . x + bias <= 0
    int32_t right = -1;  // taken otherwise, NaN scores included
};

struct Tree {
    std::vector<TreeNode> nodes;
    int32_t root = -1;

    // Leaf value reached by each of n rows of n_features doubles each.
    std::vector<double> predict(const double* rows, int32_t n, int32_t n_features) const;

    // Leaf value reached by one row. Safe on any record: a link that leaves the
    // node array or does not point past its parent ends the walk with 0.0, and
    // dot products never run past the coefficient vector or the row.
    double predict_row(const double* row, int32_t n_features) const;

    // For each of n rows: scores[i * stride] = value_i * factor + scores[i * stride].
    // How the drivers and prediction add a tree's output to running scores,
    // without a temporary vector per tree. finite_rows (from finite_row_flags,
    // or null) lets rows without NaN or infinity take the axis-split shortcut.
    void accumulate(const double* rows, int32_t n, int32_t n_features, double factor,
                    double* scores, size_t stride, const uint8_t* finite_rows) const;

    // Throws std::runtime_error naming the first broken invariant: root out of
    // range, a child index out of range or not after its parent, an inner
    // node whose coef length differs from n_features.
    void validate(int32_t n_features) const;
};

// 1 for each row whose n_features values are all finite, else 0.
std::vector<uint8_t> finite_row_flags(const double* rows, int32_t n, int32_t n_features);

struct RegressorModel {
    int32_t n_features = 0;
    double learning_rate = 0.1;
    double base_score = 0.0;
    std::vector<Tree> trees;
    std::vector<double> val_losses;
    int32_t best_iteration = 0;

    // base_score plus learning_rate times every tree's value, tree by tree.
    std::vector<double> raw_scores(const double* rows, int32_t n) const;

    // Throws std::runtime_error when n_features is negative or a tree is broken.
    void validate_trees() const;
};

struct ClassifierModel {
    int32_t n_features = 0;
    int32_t n_classes = 2;
    double learning_rate = 0.1;
    double class_scale = 1.0;
    std::vector<double> init_scores;
    std::vector<double> reserved_values;
    std::vector<Tree> trees;
    bool multiclass = false;
    int32_t trees_per_round = 1;
    std::vector<double> val_losses;
    int32_t best_iteration = 0;

    // One raw score per row: init_scores[0] plus every tree's scaled value.
    std::vector<double> binary_raw_scores(const double* rows, int32_t n) const;

    // n rows of K = n_classes scores, row-major. Only complete rounds of K
    // trees are evaluated. K <= 0 gives an empty result.
    std::vector<double> multiclass_raw_scores(const double* rows, int32_t n) const;

    // Number of init_scores a fitted record holds: 1 for K <= 2, else K.
    int32_t expected_init_scores() const { return n_classes > 2 ? n_classes : 1; }

    // Throws std::runtime_error when n_features is negative or a tree is broken.
    void validate_trees() const;
};

}  // namespace pexil
