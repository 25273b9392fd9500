#include "learner/grow_tree.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>

#include "learner/axis_split.h"
#include "learner/node_statistics.h"

namespace pexil {

// ---------------------------------------------------------------- partition

// Every row is written to both sides and kept on one by moving that side's
// end: the side follows the data, and a branch on it would be mispredicted
// about half the time.
RowPartition partition_rows(const std::vector<int32_t>& rows,
                            const ScratchVector<double>& projections, double bias) {
    const size_t m = rows.size();
    ScratchVector<int32_t> left(m + 1);
    ScratchVector<int32_t> right(m + 1);
    size_t n_left = 0;
    size_t n_right = 0;
    for (size_t k = 0; k < m; ++k) {
        const size_t goes_left = goes_left_of(projections[k], bias) ? 1 : 0;
        left[n_left] = rows[k];
        right[n_right] = rows[k];
        n_left += goes_left;
        n_right += goes_left ^ 1;
    }
    RowPartition partition;
    partition.left_rows.assign(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n_left));
    partition.right_rows.assign(right.begin(), right.begin() + static_cast<std::ptrdiff_t>(n_right));
    return partition;
}

bool partition_respects_leaf_size(const RowPartition& partition, int32_t min_samples_leaf) {
    const int64_t left = static_cast<int64_t>(partition.left_rows.size());
    const int64_t right = static_cast<int64_t>(partition.right_rows.size());
    return left > 0 && right > 0 && left >= min_samples_leaf && right >= min_samples_leaf;
}

// ---------------------------------------------------------------- growth

namespace {

void set_leaf(Tree& tree, const std::vector<int32_t>& rows, int32_t index, double value,
              const GrowthInputs& inputs) {
    TreeNode& node = tree.nodes[static_cast<size_t>(index)];
    node.is_leaf = true;
    node.value = value;
    if (inputs.leaf_of_row != nullptr) {
        for (int32_t row : rows) inputs.leaf_of_row[row] = index;
    }
}

void make_leaf(Tree& tree, const std::vector<int32_t>& rows, int32_t index,
               const NodeStatistics& stats, const GrowthInputs& inputs) {
    set_leaf(tree, rows, index, leaf_value(stats, inputs.settings.reg_lambda), inputs);
}

struct ChildIndices {
    int32_t left = -1;
    int32_t right = -1;
};

// The two children get consecutive indices at the moment of the split.
ChildIndices make_inner_node(Tree& tree, int32_t index, SplitCandidate& split, double bias) {
    ChildIndices children;
    children.left = static_cast<int32_t>(tree.nodes.size());
    children.right = children.left + 1;
    TreeNode& node = tree.nodes[static_cast<size_t>(index)];
    node.is_leaf = false;
    node.coef = std::move(split.coefficients);
    node.bias = bias;
    node.left = children.left;
    node.right = children.right;
    tree.nodes.emplace_back();  // invalidates node
    tree.nodes.emplace_back();
    return children;
}

}  // namespace

TreeGrower::TreeGrower(const GrowthInputs& inputs, AxisOrderSource order_source)
    : inputs_(inputs),
      membership_(inputs.sorted_columns != nullptr ? inputs.sorted_columns->n_rows() : 0),
      axis_space_(inputs.sorted_columns, inputs.sorted_columns != nullptr ? &membership_ : nullptr,
                  order_source) {}

Tree TreeGrower::grow(const std::vector<int32_t>& rows, RandomStream& stream) {
    stream_ = &stream;
    tree_ = Tree{};
    tasks_.clear();
    tree_.nodes.emplace_back();
    tree_.root = 0;
    tasks_.push_back(NodeTask{rows, 0, 0, std::nullopt});
    // Depth-first from an explicit stack so that deep trees cannot exhaust
    // the machine stack; the left child is pushed last and grown next.
    while (!tasks_.empty()) {
        NodeTask task = std::move(tasks_.back());
        tasks_.pop_back();
        grow_node(std::move(task));
    }
    return std::move(tree_);
}

void TreeGrower::grow_node(NodeTask task) {
    // A leaf by depth or size needs only its value: no statistics stored.
    if (leaf_by_depth_or_size(static_cast<int32_t>(task.rows.size()), task.depth, inputs_.settings)) {
        const double value = leaf_value_of_rows(inputs_.residuals, inputs_.probabilities, inputs_.weights,
                                                task.rows, inputs_.regression, inputs_.settings.reg_lambda);
        set_leaf(tree_, task.rows, task.node, value, inputs_);
        return;
    }
    // The node's own arrays, released when it is done: kept from node to
    // node, they would be held alongside the searches' working arrays and
    // raise the fit's peak memory.
    NodeStatistics stats;
    gather_node_statistics(inputs_.residuals, inputs_.probabilities, inputs_.weights, task.rows,
                           inputs_.regression, stats);
    const std::optional<double> residual_mass =
        splittable_residual_mass(stats, task.depth, inputs_.settings);
    if (!residual_mass) {
        make_leaf(tree_, task.rows, task.node, stats, inputs_);
        return;
    }
    const NodeView node{inputs_.features, inputs_.n_features, task.rows.data(),
                        static_cast<int32_t>(task.rows.size()), &stats};
    std::optional<SplitCandidate> split = search_split(node, *residual_mass, task.known_axis_cut);
    if (!split) {
        make_leaf(tree_, task.rows, task.node, stats, inputs_);
        return;
    }
    // The rows are partitioned by the bias that is stored, with the rule
    // traversal applies, so prediction routes each training row as here.
    const double bias = bias_for_threshold(split->threshold);
    RowPartition partition = partition_rows(task.rows, split->projections, bias);
    if (!partition_respects_leaf_size(partition, inputs_.settings.min_samples_leaf)) {
        make_leaf(tree_, task.rows, task.node, stats, inputs_);
        return;
    }
    const ChildIndices children = make_inner_node(tree_, task.node, *split, bias);
    // Done with the node's own arrays: released before its children's
    // searches may start (push_children), which would otherwise hold them.
    split.reset();
    stats = NodeStatistics{};
    push_children(task, partition, children.left, children.right);
}

std::optional<SplitCandidate> TreeGrower::search_split(
    const NodeView& node, double residual_mass, const std::optional<std::optional<AxisCut>>& known_axis_cut) {
    const SortedColumns* columns = inputs_.sorted_columns;
    const EnteredNode entered(columns != nullptr ? &membership_ : nullptr, node);
    // The two searches take turns with one set of working arrays, released
    // with the node.
    SearchScratch scratch;
    axis_space_.use_scratch(&scratch);
    SearchAids aids{columns, columns != nullptr ? &membership_ : nullptr, &axis_space_, &scratch};
    if (known_axis_cut) aids.known_axis_cut = &*known_axis_cut;
    std::optional<SplitCandidate> split = choose_split(node, residual_mass, inputs_.settings, *stream_, aids);
    axis_space_.use_scratch(nullptr);
    return split;
}

void TreeGrower::push_children(const NodeTask& parent, RowPartition& partition, int32_t left, int32_t right) {
    const int32_t child_depth = parent.depth + 1;
    NodeTask left_task{std::move(partition.left_rows), child_depth, left, std::nullopt};
    NodeTask right_task{std::move(partition.right_rows), child_depth, right, std::nullopt};
    if (inputs_.settings.split_mode == SplitMode::hybrid) {
        search_siblings_together(left_task, right_task);
    }
    // The left child is pushed last and grown next.
    tasks_.push_back(std::move(right_task));
    tasks_.push_back(std::move(left_task));
}

// hybrid searches every feature at every node, with no draw from the stream,
// so the axis cuts of two siblings can be found before either is grown: one
// pass over each sorted column serves both, where each would filter the
// whole column on its own. Only siblings that will both be searched. Each
// child gathers its statistics again when grown: holding the right one's
// through the left subtree would raise the peak memory more than the second
// gather costs.
void TreeGrower::search_siblings_together(NodeTask& left, NodeTask& right) {
    if (inputs_.sorted_columns == nullptr) return;
    NodeTask* const tasks[2] = {&left, &right};
    NodeStatistics sibling_stats[2];
    NodeView views[2];
    for (int side = 0; side < 2; ++side) {
        NodeStatistics& stats = sibling_stats[side];
        gather_node_statistics(inputs_.residuals, inputs_.probabilities, inputs_.weights, tasks[side]->rows,
                               inputs_.regression, stats);
        if (!splittable_residual_mass(stats, tasks[side]->depth, inputs_.settings)) return;
        views[side] = NodeView{inputs_.features, inputs_.n_features, tasks[side]->rows.data(),
                               static_cast<int32_t>(tasks[side]->rows.size()), &stats};
    }
    if (!axis_space_.filters_siblings(views[0], views[1])) return;
    SearchScratch scratch;
    axis_space_.use_scratch(&scratch);
    const EnteredSiblings entered(membership_, views[0], views[1]);
    SiblingCuts cuts = best_axis_cuts_of_siblings(views[0], views[1], all_features(inputs_.n_features),
                                                  inputs_.settings.min_samples_leaf, inputs_.settings.reg_lambda,
                                                  axis_space_);
    axis_space_.use_scratch(nullptr);
    left.known_axis_cut = std::move(cuts.left);
    right.known_axis_cut = std::move(cuts.right);
}

Tree grow_tree(const GrowthInputs& inputs, const std::vector<int32_t>& rows, RandomStream& stream,
               AxisOrderSource order_source) {
    TreeGrower grower(inputs, order_source);
    return grower.grow(rows, stream);
}

}  // namespace pexil
