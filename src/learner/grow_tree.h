#pragma once
// Growth of one tree for one boosting round: each node goes through the stop
// rules, the split choice and the partition of its rows between its two
// children, depth-first or, where the result is the same, level by level.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/random_stream.h"
#include "core/tree_model.h"
#include "learner/axis_split.h"
#include "learner/sefr_split.h"
#include "learner/split_policy.h"

namespace pexil {

// What one tree is fitted to. Row i has the features
// features[i * n_features .. (i + 1) * n_features), the residual g_i (the
// loss's negative gradient), the weight w_i and its curvature: 1.0 in
// regression, else the loss's own c_i when curvatures is set, else
// p_i (1 - p_i) of the probability p_i.
struct GrowthInputs {
    const double* features = nullptr;
    int32_t n_features = 0;
    const double* residuals = nullptr;
    // Classification only; never read in regression, where it may be null.
    const double* probabilities = nullptr;
    // Each row's curvature as the loss gives it, read in place of the
    // probabilities when set (and not in regression).
    const double* curvatures = nullptr;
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
    // The kernels of every search, chosen once for the fit.
    LearnerKernels kernels = default_learner_kernels();
    // Where the searches' passes may run their chunks (none: this thread);
    // the tree is the same bits either way.
    Parallelism parallelism;
    // When set (one entry per training row), marks the rows holding a value
    // that is not finite, so that sparse candidates project the other rows
    // from their own terms alone (rows_with_nonfinite_values).
    const uint8_t* row_has_nonfinite = nullptr;
    // When set, the fit's monotone constraints, one per feature (monotone.h);
    // null for none, which grows the tree of old bit for bit.
    const MonotoneConstraints* monotone = nullptr;

    RowCurvature row_curvature() const {
        if (regression) return RowCurvature::unit();
        return curvatures != nullptr ? RowCurvature::given(curvatures) : RowCurvature::of_probabilities(probabilities);
    }
};

// Fits one tree over the given rows (training-matrix indices, in the order
// the sample drew them). The tree is the one depth-first growth gives: nodes
// grown from an explicit stack, left subtree first, and numbered when their
// parent splits; only hybrid_sampled draws from the stream. In sefr_only and
// axis_fallback, over every matrix row in order and with sorted columns, the
// first levels (up to four nodes each) are grown level by level instead, the
// rows of a level's nodes projected in one pass, the rest depth-first, and
// the nodes numbered as depth-first growth would. Neither the order source
// nor the growth order changes the tree, only the time taken.
Tree grow_tree(const GrowthInputs& inputs, const std::vector<int32_t>& rows, RandomStream& stream,
               AxisOrderSource order_source = AxisOrderSource::filter_when_cheaper);

// A tree's root searched before the tree is grown (TreeGrower::root_searches):
// its SEFR direction, none when the search finds none, and then the
// projections of every row on it.
struct KnownRoot {
    bool searched = false;  // by root_searches, and not yet taken by a tree
    std::optional<std::vector<double>> direction;
    ScratchVector<double> projections;
};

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

    // root, when given, is the tree's root from root_searches for the
    // residuals this tree is grown with; the tree takes its arrays.
    Tree grow(const std::vector<int32_t>& rows, RandomStream& stream, KnownRoot* root = nullptr);

    // The roots of several trees grown over these rows, one for each set of
    // residuals (the residuals each tree will be grown with, its other inputs
    // this grower's), searched as far as their SEFR directions and the
    // projections on them: bit for bit what each tree's growth finds, from
    // passes over the rows shared by all (sefr_directions_sharing_rows,
    // sefr_projections_sharing_rows). A root that will not be searched gets
    // no direction. Empty unless the rows are every matrix row in order.
    std::vector<KnownRoot> root_searches(const std::vector<int32_t>& rows, const ResidualSets& sets);

    // How many roots root_searches takes at a time: the projections of that
    // many, held until their trees are grown, stay within a quarter of the
    // training matrix's memory. Below two, searching roots together is not
    // worth its passes.
    int32_t roots_searched_together() const;

    // Under monotone constraints, the bounds of each leaf of the tree last
    // grown, by node index (empty otherwise): a loss that refits its leaves
    // clamps them to these.
    const std::vector<LeafBounds>& leaf_bounds() const { return leaf_bounds_; }

private:
    // A node waiting to be grown.
    struct NodeTask {
        std::vector<int32_t> rows;  // training-matrix rows, in the parent's partition order
        int32_t depth = 0;
        int32_t node = 0;
        KnownAxisCut known_axis_cut;
        LeafBounds bounds;  // of the node's leaf values, under monotone constraints
    };

    // A node past the stop rules, waiting for its split search, with its
    // statistics and, when grown by levels, its SEFR direction and the
    // projections of its rows on it.
    struct SearchedNode {
        NodeTask task;
        NodeStatistics stats;
        double residual_mass = 0.0;
        std::optional<std::vector<double>> direction;
        ScratchVector<double> projections;

        NodeView view(const GrowthInputs& inputs) const;
    };

    // A leaf's rows, written to leaf_of_row once the leaf has its number.
    struct PendingLeaf {
        int32_t index = 0;
        std::vector<int32_t> rows;
    };

    bool grows_by_levels(const std::vector<int32_t>& rows) const;
    bool holds_every_row(const std::vector<int32_t>& rows) const;
    void grow_depth_first(const std::vector<int32_t>& rows);
    void grow_by_levels(const std::vector<int32_t>& rows);
    // Grows the nodes on the stack and their subtrees depth-first.
    void grow_tasks();

    void grow_node(NodeTask task);
    // The stop rules and the node's statistics; none once the node is a leaf.
    std::optional<SearchedNode> start_search(NodeTask& task);
    std::optional<SplitCandidate> search_split(const NodeView& node, double residual_mass,
                                               const KnownAxisCut& known_axis_cut);
    // Gives the root its known direction and projections, when it has them.
    bool take_known_root(SearchedNode& searched);
    // Splits the node by split, appending its two children (left, then
    // right) to children, or makes it a leaf.
    void finish_node(NodeTask& task, NodeStatistics& stats, std::optional<SplitCandidate> split,
                     std::vector<NodeTask>& children);
    void set_leaf(NodeTask& task, double value);
    ChildBounds bounds_of_children(const NodeTask& task, const SplitCandidate& split,
                                   const RowPartition& partition) const;
    void search_siblings_together(NodeTask& left, NodeTask& right);

    // The steps of a level (at most kMaxNodesProjectedTogether nodes), each
    // over all its searched nodes; cut_and_choose also serves a known root
    // grown depth-first.
    void map_level(const std::vector<SearchedNode>& level);
    void find_directions(std::vector<SearchedNode>& level);
    void project_directions(std::vector<SearchedNode>& level);
    std::optional<SplitCandidate> cut_and_choose(SearchedNode& searched);

    const GrowthInputs& inputs_;
    NodeMembership membership_;  // holds the node being searched
    AxisSearchSpace axis_space_;
    RandomStream* stream_ = nullptr;  // the stream of the tree being grown
    KnownRoot* known_root_ = nullptr;  // of the tree being grown, when given
    Tree tree_;
    std::vector<NodeTask> tasks_;
    // Growth by levels: the leaves waiting for their depth-first numbers,
    // the rows grown (every matrix row in order), for the passes over all of them, the
    // level's map of which node holds each row (LevelSlots) and the
    // projections of every row, in row order.
    bool numbering_pending_ = false;
    std::vector<PendingLeaf> pending_leaves_;
    std::span<const int32_t> every_row_;
    std::vector<uint8_t> level_slot_;
    std::vector<double> level_projections_;
    std::vector<LeafBounds> leaf_bounds_;
};

// The leaves of tree clamped to their bounds (by node index).
void clamp_leaves(Tree& tree, const std::vector<LeafBounds>& bounds);

// A row goes left when projection + bias <= 0 (goes_left_of, the rule of
// traversal); a NaN projection or bias sends it right. bias is the value the
// node stores, bias_for_threshold() of the chosen threshold.
RowPartition partition_rows(const std::vector<int32_t>& rows, const ScratchVector<double>& projections, double bias,
                            const Parallelism& parallelism = {});

// Both sides non-empty and holding at least min_samples_leaf rows (the value
// unchanged, compared in 64 bits).
bool partition_respects_leaf_size(const RowPartition& partition, int32_t min_samples_leaf);

}  // namespace pexil
