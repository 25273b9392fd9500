#pragma once
// Growth of one tree for one boosting round: nodes are grown depth-first,
// each through the stop rules, the split choice and the partition of its
// rows between its two children.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/random_stream.h"
#include "core/tree_model.h"
#include "learner/axis_split.h"
#include "learner/split_policy.h"

namespace pexil {

// What one tree is fitted to. Row i has the features
// features[i * n_features .. (i + 1) * n_features), the residual g_i, the
// weight w_i and, in classification, the probability p_i its curvature
// p_i (1 - p_i) comes from.
struct GrowthInputs {
    const double* features = nullptr;
    int32_t n_features = 0;
    const double* residuals = nullptr;
    // Classification only; never read in regression, where it may be null.
    const double* probabilities = nullptr;
    // Null when every weight is exactly 1.0: then no weight is read (see
    // NodeStatistics).
    const double* weights = nullptr;
    bool regression = true;
    TreeSettings settings;
    // When set (one entry per training row), receives for every grown row
    // the index of the leaf the learner put it in; other entries are left alone.
    int32_t* leaf_of_row = nullptr;
    // When set, the fit's sorted columns of the training matrix, from which
    // the axis search takes its node orders where that is cheaper than
    // sorting (see axis_split.h). They must cover every row grown.
    const SortedColumns* sorted_columns = nullptr;
};

// Fits one tree over the given rows (training-matrix indices, in the order
// the sample drew them). Nodes are grown depth-first from an explicit stack,
// left subtree first, and numbered when their parent splits; only
// hybrid_sampled draws from the stream. The order source only changes the
// time taken, never the tree.
Tree grow_tree(const GrowthInputs& inputs, const std::vector<int32_t>& rows, RandomStream& stream,
               AxisOrderSource order_source = AxisOrderSource::filter_when_cheaper);

// ---------------------------------------------------------------- partition

struct RowPartition {
    std::vector<int32_t> left_rows;   // node order kept
    std::vector<int32_t> right_rows;  // node order kept
};

// grow_tree for the trees of one fit, keeping what serves every tree (the
// row membership table, the axis search's node orders) from tree to tree.
// The per-row arrays of a node live as long as the node: kept longer, they
// would be held next to each other and raise the fit's peak memory. inputs
// must outlive the grower; the arrays it points to may change their values
// between trees, never the matrix or its sorted columns.
class TreeGrower {
public:
    explicit TreeGrower(const GrowthInputs& inputs,
                        AxisOrderSource order_source = AxisOrderSource::filter_when_cheaper);

    Tree grow(const std::vector<int32_t>& rows, RandomStream& stream);

private:
    // A node waiting to be grown.
    struct NodeTask {
        std::vector<int32_t> rows;  // training-matrix rows, in the parent's partition order
        int32_t depth = 0;
        int32_t node = 0;
        // The node's axis cut over every feature, when it was found together
        // with its sibling's.
        std::optional<std::optional<AxisCut>> known_axis_cut;
    };

    void grow_node(NodeTask task);
    std::optional<SplitCandidate> search_split(const NodeView& node, double residual_mass,
                                               const std::optional<std::optional<AxisCut>>& known_axis_cut);
    void push_children(const NodeTask& parent, RowPartition& partition, int32_t left, int32_t right);
    void search_siblings_together(NodeTask& left, NodeTask& right);

    const GrowthInputs& inputs_;
    NodeMembership membership_;  // holds the node being searched
    AxisSearchSpace axis_space_;
    RandomStream* stream_ = nullptr;  // the stream of the tree being grown
    Tree tree_;
    std::vector<NodeTask> tasks_;
};

// A row goes left when projection + bias <= 0 (goes_left_of, the rule of
// traversal); a NaN projection or bias sends it right. bias is the value the
// node stores, bias_for_threshold() of the chosen threshold.
RowPartition partition_rows(const std::vector<int32_t>& rows,
                            const ScratchVector<double>& projections, double bias);

// Both sides non-empty and holding at least min_samples_leaf rows (the value
// unchanged, compared in 64 bits).
bool partition_respects_leaf_size(const RowPartition& partition, int32_t min_samples_leaf);

}  // namespace pexil
