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

RowPartition partition_rows(const std::vector<int32_t>& rows,
                            const std::vector<double>& projections, double bias) {
    RowPartition partition;
    partition.left_rows.reserve(rows.size());
    partition.right_rows.reserve(rows.size());
    partition.goes_left.resize(rows.size());
    for (size_t k = 0; k < rows.size(); ++k) {
        const bool left = goes_left_of(projections[k], bias);
        partition.goes_left[k] = left;
        (left ? partition.left_rows : partition.right_rows).push_back(rows[k]);
    }
    return partition;
}

bool partition_respects_leaf_size(const RowPartition& partition, int32_t min_samples_leaf) {
    const int64_t left = static_cast<int64_t>(partition.left_rows.size());
    const int64_t right = static_cast<int64_t>(partition.right_rows.size());
    return left > 0 && right > 0 && left >= min_samples_leaf && right >= min_samples_leaf;
}

// ---------------------------------------------------------------- growth

namespace {

// A node waiting to be grown.
struct NodeTask {
    std::vector<int32_t> rows;  // training-matrix rows, in the parent's partition order
    int32_t depth = 0;
    int32_t node = 0;
    // Per-feature sorted orders of rows, when the axis search reads presorted
    // orders for this node.
    std::optional<FeatureOrders> orders;
};

bool axis_search_can_run(SplitMode mode) {
    return mode != SplitMode::sefr_only;
}

// Presorting sorts every feature once at the root and then pays a cheap pass
// per feature at each split; per-node sorting sorts each searched feature once
// per level that splits (the nodes of one level hold at most all the rows).
// Presort when the per-node sorts would outnumber the root's d sorts.
// axis_fallback searches rarely, so it always sorts per node.
bool presort_at_root(const GrowthInputs& inputs, AxisOrderSource source) {
    const SplitMode mode = inputs.settings.split_mode;
    switch (source) {
        case AxisOrderSource::sort_per_node:
            return false;
        case AxisOrderSource::presort_always:
            return axis_search_can_run(mode);
        case AxisOrderSource::presort_when_cheaper:
            break;
    }
    if (mode != SplitMode::hybrid && mode != SplitMode::hybrid_sampled) {
        return false;
    }
    const int64_t d = inputs.n_features;
    const int64_t searched_per_node =
        mode == SplitMode::hybrid ? d : std::max<int64_t>(1, static_cast<int64_t>(std::sqrt(static_cast<double>(d))));
    return searched_per_node * std::max<int64_t>(inputs.settings.max_depth, 0) > d;
}

// Whether a child could reach the axis search, so that its orders are needed.
bool child_may_search(const GrowthInputs& inputs, size_t child_rows, int32_t child_depth) {
    const int64_t rows = static_cast<int64_t>(child_rows);
    return child_depth < inputs.settings.max_depth && rows >= inputs.settings.min_samples_split &&
           node_is_scannable(static_cast<int32_t>(rows), inputs.settings.min_samples_leaf);
}

void make_leaf(Tree& tree, const std::vector<int32_t>& rows, int32_t index,
               const NodeStatistics& stats, const GrowthInputs& inputs) {
    TreeNode& node = tree.nodes[static_cast<size_t>(index)];
    node.is_leaf = true;
    node.value = leaf_value(stats, inputs.regression, inputs.settings.reg_lambda);
    if (inputs.leaf_of_row != nullptr) {
        for (int32_t row : rows) inputs.leaf_of_row[row] = index;
    }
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

class TreeGrowth {
public:
    TreeGrowth(const GrowthInputs& inputs, AxisOrderSource order_source, RandomStream& stream)
        : inputs_(inputs), order_source_(order_source), stream_(stream) {}

    Tree grow(const std::vector<int32_t>& rows) {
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

private:
    void grow_node(NodeTask task) {
        const NodeStatistics stats = gather_node_statistics(
            inputs_.residuals, inputs_.probabilities, inputs_.weights, task.rows, inputs_.regression);
        const std::optional<double> residual_mass =
            splittable_residual_mass(stats, task.depth, inputs_.settings);
        if (!residual_mass) {
            make_leaf(tree_, task.rows, task.node, stats, inputs_);
            return;
        }
        const NodeView node{inputs_.features, inputs_.n_features, task.rows.data(),
                            static_cast<int32_t>(task.rows.size()), &stats};
        const FeatureOrders* orders = node_orders(task, node);
        std::optional<SplitCandidate> split =
            choose_split(node, *residual_mass, inputs_.settings, stream_, orders);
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
        push_children(task, orders, partition, children);
    }

    // The presorted orders the node's axis search reads, if any: its own, or
    // at the root the shared ones when given, else sorted here.
    const FeatureOrders* node_orders(NodeTask& task, const NodeView& node) {
        if (task.depth == 0 && presort_at_root(inputs_, order_source_)) {
            if (inputs_.root_orders != nullptr) {
                return inputs_.root_orders;
            }
            task.orders = presort_features(node);
        }
        return task.orders ? &*task.orders : nullptr;
    }

    void push_children(const NodeTask& parent, const FeatureOrders* parent_orders,
                       RowPartition& partition, const ChildIndices& children) {
        const int32_t child_depth = parent.depth + 1;
        NodeTask left{std::move(partition.left_rows), child_depth, children.left, std::nullopt};
        NodeTask right{std::move(partition.right_rows), child_depth, children.right, std::nullopt};
        const bool left_needs_orders = child_may_search(inputs_, left.rows.size(), child_depth);
        const bool right_needs_orders = child_may_search(inputs_, right.rows.size(), child_depth);
        if (parent_orders != nullptr && (left_needs_orders || right_needs_orders)) {
            ChildOrders orders =
                split_feature_orders(*parent_orders, inputs_.n_features, partition.goes_left);
            if (left_needs_orders) left.orders = std::move(orders.left);
            if (right_needs_orders) right.orders = std::move(orders.right);
        }
        tasks_.push_back(std::move(right));
        tasks_.push_back(std::move(left));
    }

    const GrowthInputs& inputs_;
    AxisOrderSource order_source_;
    RandomStream& stream_;
    Tree tree_;
    std::vector<NodeTask> tasks_;
};

}  // namespace

std::optional<FeatureOrders> shared_root_orders(const GrowthInputs& inputs,
                                                const std::vector<int32_t>& rows) {
    if (!presort_at_root(inputs, AxisOrderSource::presort_when_cheaper)) {
        return std::nullopt;
    }
    // Presorting reads only the features of the rows, never their statistics.
    const NodeView node{inputs.features, inputs.n_features, rows.data(),
                        static_cast<int32_t>(rows.size()), nullptr};
    return presort_features(node);
}

Tree grow_tree(const GrowthInputs& inputs, const std::vector<int32_t>& rows, RandomStream& stream,
               AxisOrderSource order_source) {
    TreeGrowth growth(inputs, order_source, stream);
    return growth.grow(rows);
}

}  // namespace pexil
